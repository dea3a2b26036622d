/*
 * Attaching subscribes to the display's surface under a fresh token and turns its callbacks into
 * events on a stream that belongs to that attachment alone. Surface changes pass a filter first,
 * while frames and configurations go straight to the stream; the statistics are shared by all
 * attachments of the framebuffer. The attachment holds the framebuffer strongly and the callbacks
 * hold it weakly, so cancelling or destroying the attachment removes the subscription and ends the
 * stream.
 */
#include "QZSimulatorControl/framebuffer/Framebuffer.hpp"

#include "QZSimulatorControl/framebuffer/FramebufferSurfaceLocator.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace QZSimulatorControl {

UUID randomUUID() {
  UUID id{};
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    [[maybe_unused]] auto n = ::read(fd, id.data(), id.size());
    ::close(fd);
  }
  // Stamps the UUID version 4 and variant bits over the bytes read: 0xff becomes 0x4f in byte 6
  // and 0xbf in byte 8.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

FramebufferError FramebufferError::mainScreenSurfaceNotFound(std::string description) {
  return {Kind::mainScreenSurfaceNotFound, std::move(description)};
}

FramebufferError FramebufferError::surfaceCallbackRegistrationFailed(std::optional<std::string> underlying) {
  std::string text = "Failed to register framebuffer surface callbacks";
  if (underlying) text += ": " + *underlying;
  return {Kind::surfaceCallbackRegistrationFailed, std::move(text)};
}

namespace {
struct SurfaceChangeFilter {
  std::mutex lock;
  std::optional<std::uint32_t> currentSurfaceID;

  // Compares by surface id and takes a nil surface as a state of its own. Starting empty, the
  // sequence nil, 5, 5, nil, 5 gives false, true, false, true, true. Testing and updating under
  // one lock lets a single caller win when two threads report the same change.
  bool admit(const simplat::IOSurfaceRef& surface) {
    std::lock_guard guard(lock);
    if (surface) {
      if (currentSurfaceID == surface->id()) return false;
      currentSurfaceID = surface->id();
      return true;
    }
    if (!currentSurfaceID) return false;
    currentSurfaceID.reset();
    return true;
  }
};

struct LatestConfiguration {
  std::mutex lock;
  std::optional<SimulatorDisplayConfiguration> configuration;
};
}  // namespace

FramebufferAttachment::FramebufferAttachment(simplat::IOSurfaceRef initialSurface,
                                             std::optional<SimulatorDisplayConfiguration> initialConfiguration,
                                             std::shared_ptr<FramebufferEventStream> events, UUID token,
                                             std::shared_ptr<Framebuffer> framebuffer)
    : initialSurface_(std::move(initialSurface)),
      initialConfiguration_(std::move(initialConfiguration)),
      events_(std::move(events)),
      token_(token),
      framebuffer_(std::move(framebuffer)) {}

void FramebufferAttachment::cancel() {
  {
    // The flag is set under the lock, but the lock is released before calling out, so
    // unregistering never runs with it held. A second call, such as the destructor's after an
    // explicit cancel, returns here.
    std::lock_guard guard(lock_);
    if (isCancelled_) return;
    isCancelled_ = true;
  }
  // Unregisters before finishing the stream; an event from a callback still running after finish()
  // is ignored by yield().
  framebuffer_->surface()->unregisterCallbacks(token_);
  events_->finish();
}

// The recorder copies the logger before logger_ takes it by move; this relies on stats_ being
// declared ahead of logger_ in the class.
Framebuffer::Framebuffer(FramebufferSurfacePtr surface, std::optional<std::uint64_t> boundGeneration,
                         QZControlCore::LoggerPtr logger)
    : surface_(std::move(surface)), boundGeneration_(boundGeneration), stats_(logger), logger_(std::move(logger)) {}

std::shared_ptr<Framebuffer> Framebuffer::mainScreenSurface(const Simulator& simulator,
                                                            QZControlCore::LoggerPtr logger) {
  // Passes no bound generation, so a configuration change never ends the streams of this
  // framebuffer.
  return std::make_shared<Framebuffer>(FramebufferSurfaceLocator::mainDisplaySurface(simulator, logger), std::nullopt,
                                       logger);
}

std::unique_ptr<FramebufferAttachment> Framebuffer::attach() {
  auto token = randomUUID();
  auto initial = surface_->immediatelyAvailableSurface();
  auto filter = std::make_shared<SurfaceChangeFilter>();
  // Seeds the filter so that a callback repeating the initial surface yields no event: with
  // initial id 7, a report of 7 is dropped and 9 passes. Without an initial surface, a first nil
  // report is dropped too.
  if (initial) filter->currentSurfaceID = initial->id();
  auto latest = std::make_shared<LatestConfiguration>();
  auto events = std::make_shared<FramebufferEventStream>();
  // The callbacks hold the stream and the recorder's owner weakly enough:
  // the surface drops them at unregistration.
  auto self = shared_from_this();
  std::weak_ptr<Framebuffer> weak = self;

  surface_->registerCallbacks(
      token,
      [weak, filter, events](simplat::IOSurfaceRef surface) {
        auto framebuffer = weak.lock();
        if (!framebuffer) return;
        // Counted before filtering, so the statistics include repeated reports that yield no
        // event.
        framebuffer->stats_.recordIOSurfaceChange(surface);
        if (filter->admit(surface)) {
          events->yield({FramebufferEvent::SurfaceChanged{surface}});
        } else if (framebuffer->logger_) {
          framebuffer->logger_->info()->log("Framebuffer: ignoring surface change for the already-current surface " +
                                            (surface ? std::to_string(surface->id()) : std::string("nil")));
        }
      },
      [weak, events] {
        if (auto framebuffer = weak.lock()) framebuffer->stats_.recordFrameRendered();
        events->yield({FramebufferEvent::FrameRendered{}});
      },
      [weak, latest, events](const SimulatorDisplayConfiguration& configuration) {
        {
          std::lock_guard guard(latest->lock);
          latest->configuration = configuration;
        }
        // The configuration is yielded before the generation check, so a reader sees what changed
        // ahead of the end. Bound to generation 3, a configuration of generation 4 gives
        // ConfigurationChanged, then Ended, and closes the stream.
        events->yield({FramebufferEvent::ConfigurationChanged{configuration}});
        auto framebuffer = weak.lock();
        if (framebuffer && framebuffer->boundGeneration_ &&
            configuration.generation != *framebuffer->boundGeneration_) {
          events->yield({FramebufferEvent::Ended{SimulatorDisplayError::changed()}});
          events->finish();
        }
      });

  std::optional<SimulatorDisplayConfiguration> initialConfiguration;
  {
    // Picks up a configuration delivered while registering, if there was one; the same
    // configuration is also waiting in the stream. The lock is needed because callbacks may
    // already be running on other threads.
    std::lock_guard guard(latest->lock);
    initialConfiguration = latest->configuration;
  }
  return std::make_unique<FramebufferAttachment>(std::move(initial), std::move(initialConfiguration), std::move(events),
                                                 token, std::move(self));
}

}  // namespace QZSimulatorControl

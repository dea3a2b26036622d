// TypedInput's contract: typed bytes go to the session as one input
// command each, the way back when the session refuses them included; while
// the session is carried the handoff takes only the writer's bytes, and
// what is not taken is refused with the error live input would get, or with
// the busy error naming its place; keys read for the client ask for the
// write token once until it moves.
#include "daemon/typed_input.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "session/carry.hpp"

namespace plaxon::daemon {
namespace {

namespace ctl = protocol::control;

struct Typing : testing::Test {
  boost::asio::io_context io;
  async::Receiver<session::SessionCommand> commands;
  session::SessionHandle session;
  OutboundReceiver replies;
  OutboundSender errors;

  Typing() {
    auto [tx, rx] = async::make_channel<session::SessionCommand>(io.get_executor());
    commands = std::move(rx);
    session.id = "s1";
    session.commands = std::make_shared<session::CommandQueue>(session::CommandQueue{tx});
    session.end = std::make_shared<session::EndCell>();
    auto [out_tx, out_rx] = async::make_channel<OutboundItem>(io.get_executor());
    replies = std::move(out_rx);
    errors = OutboundSender(out_tx, std::make_shared<session::OutboundBudget>());
  }

  TypedInput typist(const std::string& client, bool writer = true) {
    return TypedInput(io.get_executor(), session, client, nullptr, errors, writer);
  }
  // The session is being carried with `writer` holding the token.
  std::shared_ptr<session::CarriedInput> carry(std::optional<std::string> writer) {
    auto input = std::make_shared<session::CarriedInput>();
    input->let_go(session.id, std::move(writer));
    session.end->carried_to = input;
    commands.close();  // the session takes no more commands
    return input;
  }
  std::vector<std::string> next_commands() {
    std::vector<std::string> out;
    while (auto c = commands.try_receive()) {
      if (auto* in = std::get_if<session::command::Input>(&*c))
        out.push_back("input " + in->client_id + " " + std::string(in->bytes.begin(), in->bytes.end()));
      else if (auto* claim = std::get_if<session::command::ClaimWriter>(&*c))
        out.push_back("claim " + claim->client_id);
      else
        out.push_back("other");
    }
    return out;
  }
  std::vector<ctl::Error> next_errors() {
    std::vector<ctl::Error> out;
    while (auto item = replies.try_receive())
      if (auto* frame = std::get_if<EncodedFrame>(&*item))
        if (auto decoded = protocol::decode_control_json(frame->json))
          if (auto* error = decoded->get_if<ctl::Error>()) out.push_back(*error);
    return out;
  }
};

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST_F(Typing, EachPassIsOneInputCommandOfTheSession) {
  auto t = typist("c_1");
  t.pass(bytes("ab"), false);
  t.pass(bytes(""), false);  // nothing to pass
  t.pass(bytes("c"), false);
  EXPECT_EQ(next_commands(), (std::vector<std::string>{"input c_1 ab", "input c_1 c"}));
  EXPECT_TRUE(next_errors().empty());
}

TEST_F(Typing, WhileCarriedOnlyTheWritersBytesAreTakenAndTheRestRefused) {
  auto writer = typist("c_1");
  auto other = typist("c_2", false);
  writer.pass(bytes("0123"), false);  // live: the first 4 bytes
  auto input = carry("c_1");
  writer.pass(bytes("carried"), false);
  other.pass(bytes("never"), false);
  auto refused = next_errors();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].code, protocol::ErrorCode::not_writer);
  EXPECT_EQ(refused[0].message, session::kNotWriter);
  EXPECT_FALSE(refused[0].retryable);
  EXPECT_EQ(input->take(session.id), "carried");

  // Once the handoff took the session's input, the writer's is refused too,
  // naming which bytes of its input it was.
  writer.pass(bytes("late"), false);
  refused = next_errors();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].code, protocol::ErrorCode::busy);
  EXPECT_TRUE(refused[0].retryable);
  EXPECT_EQ(refused[0].message, refused_input_message(11, 4));
  EXPECT_EQ(input->take(session.id), "");
}

TEST_F(Typing, KeysReadForTheClientAskForTheTokenOnceUntilItMoves) {
  auto t = typist("c_1", false);
  t.pass(bytes("a"), true);
  t.pass(bytes("b"), true);
  EXPECT_EQ(next_commands(), (std::vector<std::string>{"claim c_1", "input c_1 a", "input c_1 b"}));
  t.follow(session::output::Event{protocol::Event(protocol::event::WriterChanged{"s1", "c_9"})});
  t.pass(bytes("c"), true);  // the token moved elsewhere: asked again
  EXPECT_EQ(next_commands(), (std::vector<std::string>{"claim c_1", "input c_1 c"}));
  t.follow(session::output::Event{protocol::Event(protocol::event::WriterChanged{"s1", "c_1"})});
  t.pass(bytes("d"), true);  // held now: not asked
  t.pass(bytes("e"), false);
  EXPECT_EQ(next_commands(), (std::vector<std::string>{"input c_1 d", "input c_1 e"}));
}

}  // namespace
}  // namespace plaxon::daemon

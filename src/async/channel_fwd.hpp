// The channel's ends declared only, for headers that name them in
// declarations; channel.hpp defines them.
#pragma once

namespace plaxon::async {

template <class T>
class Sender;
template <class T>
class Receiver;

}  // namespace plaxon::async

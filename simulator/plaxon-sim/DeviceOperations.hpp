// The operations on one simulator that the dispatcher's table names: each
// looks the Device up by "udid" first, then reads its parameters, calls the
// device and replies through Wire.
#pragma once

namespace PlaxonSim {

class Request;
struct ServerContext;

namespace DeviceOperations {
void describe(const Request& request, const ServerContext& context);
void attach(const Request& request, const ServerContext& context);
void detach(const Request& request, const ServerContext& context);
void tap(const Request& request, const ServerContext& context);
void touch(const Request& request, const ServerContext& context);
void swipe(const Request& request, const ServerContext& context);
void touchPath(const Request& request, const ServerContext& context);
void touch2Path(const Request& request, const ServerContext& context);
void button(const Request& request, const ServerContext& context);
void text(const Request& request, const ServerContext& context);
void key(const Request& request, const ServerContext& context);
void rotate(const Request& request, const ServerContext& context);
void setKeyboard(const Request& request, const ServerContext& context);
void screenshot(const Request& request, const ServerContext& context);
void inspect(const Request& request, const ServerContext& context);
}  // namespace DeviceOperations

}  // namespace PlaxonSim

/*
 * Both handlers pass the request to one helper that answers with a fixed error text and chooses
 * only the status: 409 when the whole path equals an entry of the handler's list, otherwise 404.
 */
#include "app/protocol/desktop/desktop_placeholder_routes.h"

#include "app/protocol/answers.h"

namespace vt::app {

namespace {
constexpr const char* kNotBuilt = "This part of Vantz Tolve DJ is not available in this build.";

// 409 where the route's own refusals are 409, else 404 as for a missing family.
ProtocolResponse not_built(const ProtocolRequest& request, std::initializer_list<const char*> conflict_paths) {
  std::string path = request.path();
  for (const char* p : conflict_paths)
    if (path == p) return error_response(409, kNotBuilt);
  return error_response(404, kNotBuilt);
}
}  // namespace

ProtocolResponse desktop_diagnostics_route_placeholder(const AppHandle&, const ProtocolRequest& request) {
  return not_built(request, {"/__desktop/diagnostics/export"});
}

ProtocolResponse desktop_controller_support_placeholder(const AppHandle&, const ProtocolRequest& request) {
  // With no conflict paths, every request here gets 404.
  return not_built(request, {});
}

}  // namespace vt::app

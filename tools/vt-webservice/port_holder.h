// Which program listens on a TCP port of this machine, read from Linux's
// /proc (the listening sockets of /proc/net/tcp and tcp6, then the process
// whose descriptors hold one), so a stand-in that cannot listen can say who
// has its port.
#pragma once

#include <optional>
#include <string>

namespace vt::webservice {

// "name (pid N)" of a process listening on `port` (any local address);
// "a program this user cannot see" when a listener exists but no visible
// process holds it; nothing when no listener is found.
std::optional<std::string> tcp_port_holder(int port);

}  // namespace vt::webservice

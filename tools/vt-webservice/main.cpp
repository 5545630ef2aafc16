// vt-webservice: the local stand-in of the web service, serving until killed
// (see its --help).
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "tools/vt-webservice/port_holder.h"
#include "tools/vt-webservice/web_service.h"

namespace {

constexpr const char* kUsage =
    "usage: vt-webservice [--port N] [--fixtures DIR] [--signing-key FILE] [--release-program FILE] "
    "[--controller-catalogue DIR]\n"
    "Serves the local stand-in of the web service on 127.0.0.1 until interrupted (port 47809 unless given;\n"
    "0 lets the system choose). It refuses a port another program listens on.\n";

// A port is digits only, 0 to 65535.
bool parse_port(const std::string& text, int& port) {
  // The length limit comes before stoi, so the largest value it can see is 99999 and it cannot
  // throw for range; empty text would make it throw too. For example "65536" passes here and is
  // turned down by the comparison below.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::stoi(text);
  // The caller's port is already overwritten when this is false, so a caller must not go on with
  // it after a refusal.
  return port <= 65535;
}

// Status 2 stands for a bad command line, apart from the 1 that main returns when the service
// cannot listen.
int usage_error() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vt::webservice::Options options;
  // Must agree with the port named in kUsage. It is set before the flags are read, so --port
  // replaces it.
  options.port = 47809;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Apart from the help flags each flag takes a value, so a flag in last place is a usage error
    // whether it is known or not.
    if (i + 1 >= argc) return usage_error();
    const char* value = argv[++i];
    if (flag == "--port") {
      if (!parse_port(value, options.port)) return usage_error();
    } else if (flag == "--fixtures") {
      options.fixtures = value;
    } else if (flag == "--release-program") {
      options.release_program = value;
    } else if (flag == "--controller-catalogue") {
      options.controller_catalogue = value;
    } else if (flag == "--signing-key") {
      std::ifstream in(value, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      options.update_key = vt::signing::read_secret_key_text(text.str());
      if (!options.update_key) {
        std::fprintf(stderr, "vt-webservice: %s holds no signing key\n", value);
        return 2;
      }
    } else {
      return usage_error();
    }
  }
  vt::webservice::WebService service(options);
  if (!service.start()) {
    // The lookup runs only after a failed start. It may find nobody, and then the message ends
    // after the address.
    auto holder = vt::webservice::tcp_port_holder(options.port);
    std::fprintf(stderr, "vt-webservice: cannot listen on %s:%d%s%s\n", options.host.c_str(), options.port,
                 holder ? ": the port is taken by " : "", holder ? holder->c_str() : "");
    return 1;
  }
  std::printf("vt-webservice (local stand-in of the web service) on %s\n", service.origin().c_str());
  // The process now waits for a signal, and stdout is block-buffered when it is a pipe, so without
  // the flush a parent reading the origin would not see it.
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  service.stop();
  return 0;
}

// vt-webservice: the local stand-in of the web service, serving until killed.
//   vt-webservice [--port N] [--fixtures DIR] [--signing-key FILE] [--release-program FILE] [--controller-catalogue DIR]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "tools/vt-webservice/web_service.h"

int main(int argc, char** argv) {
  vt::webservice::Options options;
  options.port = 47809;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--port") options.port = std::atoi(argv[i + 1]);
    else if (flag == "--fixtures") options.fixtures = argv[i + 1];
    else if (flag == "--release-program") options.release_program = argv[i + 1];
    else if (flag == "--controller-catalogue") options.controller_catalogue = argv[i + 1];
    else if (flag == "--signing-key") {
      std::ifstream in(argv[i + 1], std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      options.update_key = vt::signing::read_secret_key_text(text.str());
      if (!options.update_key) {
        std::fprintf(stderr, "vt-webservice: %s holds no signing key\n", argv[i + 1]);
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: vt-webservice [--port N] [--fixtures DIR] [--signing-key FILE] [--release-program FILE] [--controller-catalogue DIR]\n");
      return 2;
    }
  }
  vt::webservice::WebService service(options);
  if (!service.start()) {
    std::fprintf(stderr, "vt-webservice: cannot listen on 127.0.0.1:%d\n", options.port);
    return 1;
  }
  std::printf("vt-webservice (local stand-in of the web service) on %s\n", service.origin().c_str());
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

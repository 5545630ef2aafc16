/* The bare server the loopback benchmark measures the program against: it
 * answers every request of every connection with the bytes of one file (an
 * answer the program gave, head and body), one thread per connection, with
 * nothing between the socket and the write.
 *   bare-server ANSWER_FILE    prints "listening on 127.0.0.1:N" */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char* answer;
static size_t answer_size;

static void* serve(void* arg) {
  int c = (int)(intptr_t)arg;
  char buf[65536];
  size_t have = 0;
  for (;;) {
    ssize_t n = recv(c, buf + have, sizeof buf - have, 0);
    if (n <= 0) break;
    have += (size_t)n;
    for (;;) {
      char* end = memmem(buf, have, "\r\n\r\n", 4);
      if (!end) break;
      size_t used = (size_t)(end + 4 - buf);
      memmove(buf, buf + used, have - used);
      have -= used;
      if (send(c, answer, answer_size, MSG_NOSIGNAL) != (ssize_t)answer_size) goto done;
    }
    if (have == sizeof buf) break;
  }
done:
  close(c);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  FILE* f = fopen(argv[1], "rb");
  if (!f) return 1;
  fseek(f, 0, SEEK_END);
  answer_size = (size_t)ftell(f);
  fseek(f, 0, SEEK_SET);
  answer = malloc(answer_size);
  if (fread(answer, 1, answer_size, f) != answer_size) return 1;
  fclose(f);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, 64) != 0) return 1;
  getsockname(fd, (struct sockaddr*)&a, &len);
  printf("listening on 127.0.0.1:%u\n", (unsigned)ntohs(a.sin_port));
  fflush(stdout);
  for (;;) {
    int c = accept(fd, NULL, NULL);
    if (c < 0) continue;
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pthread_t t;
    if (pthread_create(&t, NULL, serve, (void*)(intptr_t)c) != 0) close(c);
    else pthread_detach(t);
  }
}

// How late the machine wakes a real-time thread: one SCHED_FIFO thread pinned
// to each processor sleeps to a deadline every millisecond and notes how late
// it woke. On a machine that honours real-time priority this stays well under
// a millisecond whatever else runs; a virtual machine whose host takes its
// processors away shows it here, where no program's buffering is involved.
// gaps-under-load.js runs it beside the decks so that the gaps it finds can
// be read against what the machine itself did.
//
//   wakeup-lateness SECONDS
// prints one line: the worst lateness, the 99.9th percentile and the count of
// wake-ups later than 10 ms over all processors.
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kBuckets = 1000 };  // 0.1 ms each, the last one holds everything later

typedef struct {
  int cpu;
  long seconds;
  long worst_ns;
  long over_10ms;
  long wakeups;
  long histogram[kBuckets];
  int realtime;
} Probe;

static long ns_of(struct timespec t) { return t.tv_sec * 1000000000L + t.tv_nsec; }

static void* probe(void* arg) {
  Probe* p = arg;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(p->cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  // The lowest real-time priority: above every ordinary thread, below the
  // program's audio threads, so that it measures the machine, not them.
  struct sched_param param = {.sched_priority = 1};
  p->realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  const long end = ns_of(next) + p->seconds * 1000000000L;
  while (ns_of(next) < end) {
    next.tv_nsec += 1000000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      next.tv_sec++;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long late = ns_of(now) - ns_of(next);
    if (late < 0) late = 0;
    if (late > p->worst_ns) p->worst_ns = late;
    if (late > 10000000) p->over_10ms++;
    long bucket = late / 100000;
    p->histogram[bucket < kBuckets ? bucket : kBuckets - 1]++;
    p->wakeups++;
    // A wake-up later than the next deadline skips the deadlines it missed.
    if (ns_of(now) > ns_of(next)) next = now;
  }
  return NULL;
}

int main(int argc, char** argv) {
  long seconds = argc > 1 ? atol(argv[1]) : 10;
  if (seconds <= 0 || seconds > 86400) {
    fprintf(stderr, "usage: wakeup-lateness SECONDS\n");
    return 2;
  }
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus < 1) cpus = 1;
  Probe* probes = calloc((size_t)cpus, sizeof *probes);
  pthread_t* threads = calloc((size_t)cpus, sizeof *threads);
  if (!probes || !threads) return 1;
  for (long i = 0; i < cpus; i++) {
    probes[i].cpu = (int)i;
    probes[i].seconds = seconds;
    if (pthread_create(&threads[i], NULL, probe, &probes[i]) != 0) return 1;
  }
  long worst = 0, over = 0, wakeups = 0, realtime = 0;
  static long histogram[kBuckets];
  for (long i = 0; i < cpus; i++) {
    pthread_join(threads[i], NULL);
    if (probes[i].worst_ns > worst) worst = probes[i].worst_ns;
    over += probes[i].over_10ms;
    wakeups += probes[i].wakeups;
    realtime += probes[i].realtime;
    for (int b = 0; b < kBuckets; b++) histogram[b] += probes[i].histogram[b];
  }
  long seen = 0, p999 = 0;
  for (int b = 0; b < kBuckets; b++) {
    seen += histogram[b];
    if (seen * 1000 >= wakeups * 999) {
      p999 = b;
      break;
    }
  }
  printf("real-time wake-ups on %ld processors%s: worst %.1f ms late, 99.9th percentile %.1f ms, %ld of %ld over 10 ms\n",
         cpus, realtime == cpus ? "" : " (real-time priority refused: ordinary threads)", worst / 1e6, p999 / 10.0, over, wakeups);
  free(probes);
  free(threads);
  return 0;
}

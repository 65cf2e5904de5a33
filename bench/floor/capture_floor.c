/* The least a capture of the paced test PCM can cost: only the ALSA calls kelvra's input worker
 * makes per period (poll on the PCM's descriptors and a wake pipe, the revents, status and avail
 * checks, readi), on the same PCM with the same hardware and software parameters. With
 * --threads 3 the period also goes the way kelvra's does between threads, without kelvra: copied
 * into a fresh vector handed over a mutex and condition variable to a second thread, which cuts
 * nothing, converts it to int16 in a fresh buffer and wakes a third thread through an eventfd
 * (as a Node-API thread-safe function wakes the event loop) that waits in epoll and frees it.
 *
 *   capture_floor [--pcm default] [--rate 16000] [--channels 1] [--frames 1600] [--seconds 10]
 *                 [--threads 1|3]
 *
 * Prints CPU per second of audio for the whole process and per thread, and the context switches.
 * Run with ALSA_CONFIG_PATH pointing at the test world's streams.conf. */
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "floor_pcm.h"

/* One period on its way: a fresh copy, as kelvra's channel carries it. */
struct msg {
  struct msg *next;
  size_t n;
  float samples[];
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t ready = PTHREAD_COND_INITIALIZER;
static struct msg *head, *tail;
static int done;
static int wake_js; /* eventfd to the third thread */
static double worker_ms, js_ms;
static long worker_vcsw, js_vcsw;

struct out {
  struct out *next;
  size_t bytes;
  int16_t data[];
};
static pthread_mutex_t out_lock = PTHREAD_MUTEX_INITIALIZER;
static struct out *out_head;

static long thread_vcsw(void) {
  struct rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_nvcsw;
}

static void *worker(void *arg) {
  (void)arg;
  double t0 = thread_cpu_ms();
  long v0 = thread_vcsw();
  for (;;) {
    pthread_mutex_lock(&lock);
    while (!head && !done) pthread_cond_wait(&ready, &lock);
    struct msg *m = head;
    if (m) {
      head = m->next;
      if (!head) tail = NULL;
    }
    pthread_mutex_unlock(&lock);
    if (!m) break;
    struct out *o = malloc(sizeof *o + m->n * 2);
    o->bytes = m->n * 2;
    for (size_t i = 0; i < m->n; ++i) {
      float s = m->samples[i] * 32768.0f;
      o->data[i] = (int16_t)(s != s ? 0 : s > 32767.0f ? 32767 : s < -32768.0f ? -32768 : (int)s);
    }
    free(m);
    pthread_mutex_lock(&out_lock);
    o->next = out_head;
    out_head = o;
    pthread_mutex_unlock(&out_lock);
    uint64_t one = 1;
    if (write(wake_js, &one, sizeof one) < 0) perror("write");
  }
  worker_ms = thread_cpu_ms() - t0;
  worker_vcsw = thread_vcsw() - v0;
  uint64_t stop = 1ull << 40;
  if (write(wake_js, &stop, sizeof stop) < 0) perror("write");
  return NULL;
}

static void *js(void *arg) {
  (void)arg;
  double t0 = thread_cpu_ms();
  long v0 = thread_vcsw();
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = wake_js};
  epoll_ctl(ep, EPOLL_CTL_ADD, wake_js, &ev);
  for (;;) {
    struct epoll_event got;
    if (epoll_wait(ep, &got, 1, -1) < 1) continue;
    uint64_t value = 0;
    if (read(wake_js, &value, sizeof value) < 0) continue;
    pthread_mutex_lock(&out_lock);
    struct out *o = out_head;
    out_head = NULL;
    pthread_mutex_unlock(&out_lock);
    while (o) {
      struct out *next = o->next;
      free(o);
      o = next;
    }
    if (value >= (1ull << 40)) break;
  }
  close(ep);
  js_ms = thread_cpu_ms() - t0;
  js_vcsw = thread_vcsw() - v0;
  return NULL;
}

int main(int argc, char **argv) {
  const char *name = "default";
  unsigned rate = 16000, channels = 1, threads = 1;
  snd_pcm_uframes_t frames = 1600;
  double seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--pcm")) name = argv[i + 1];
    else if (!strcmp(argv[i], "--rate")) rate = (unsigned)atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--channels")) channels = (unsigned)atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--frames")) frames = (snd_pcm_uframes_t)atol(argv[i + 1]);
    else if (!strcmp(argv[i], "--seconds")) seconds = atof(argv[i + 1]);
    else if (!strcmp(argv[i], "--threads")) threads = (unsigned)atoi(argv[i + 1]);
    else {
      fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }

  snd_pcm_t *pcm;
  int err;
  if ((err = snd_pcm_open(&pcm, name, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK)) < 0) die("snd_pcm_open", err);
  snd_pcm_hw_params_t *hw;
  snd_pcm_hw_params_alloca(&hw);
  base_params(pcm, hw, rate, channels);
  snd_pcm_uframes_t buffer = 2 * frames, period = frames;
  int dir = 0;
  snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
  snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir);
  if ((err = snd_pcm_hw_params(pcm, hw)) < 0) die("snd_pcm_hw_params", err);
  sw_params(pcm, 1, period);
  if ((err = snd_pcm_prepare(pcm)) < 0) die("snd_pcm_prepare", err);

  int count = 0;
  struct pollfd *fds = poll_set(pcm, &count);
  snd_pcm_status_t *status;
  snd_pcm_status_malloc(&status);
  float *buf = malloc(period * channels * sizeof(float));

  pthread_t worker_thread, js_thread;
  if (threads == 3) {
    wake_js = eventfd(0, EFD_NONBLOCK);
    pthread_create(&js_thread, NULL, js, NULL);
    pthread_create(&worker_thread, NULL, worker, NULL);
  }

  const long want = (long)(seconds * rate / period);
  double t0 = thread_cpu_ms();
  long v0 = thread_vcsw();
  long polls = 0, periods = 0, xruns = 0;
  if ((err = snd_pcm_start(pcm)) < 0) die("snd_pcm_start", err);
  while (periods < want) {
    for (int i = 0; i <= count; ++i) fds[i].revents = 0;
    if (poll(fds, (nfds_t)count + 1, -1) < 0) continue;
    ++polls;
    unsigned short revents = 0;
    snd_pcm_poll_descriptors_revents(pcm, fds + 1, (unsigned)count, &revents);
    if (!(revents & POLLIN)) continue;
    snd_pcm_status(pcm, status);
    snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
    if (avail == -EPIPE) {
      ++xruns;
      snd_pcm_prepare(pcm);
      snd_pcm_start(pcm);
      continue;
    }
    if (avail < (snd_pcm_sframes_t)period) continue;
    snd_pcm_sframes_t got = snd_pcm_readi(pcm, buf, period);
    if (got < 0) continue;
    ++periods;
    if (threads == 3) {
      struct msg *m = malloc(sizeof *m + (size_t)got * channels * sizeof(float));
      m->next = NULL;
      m->n = (size_t)got * channels;
      memcpy(m->samples, buf, m->n * sizeof(float));
      pthread_mutex_lock(&lock);
      if (tail) tail->next = m;
      else head = m;
      tail = m;
      pthread_mutex_unlock(&lock);
      pthread_cond_signal(&ready);
    }
  }
  double input_ms = thread_cpu_ms() - t0;
  long input_vcsw = thread_vcsw() - v0;
  if (threads == 3) {
    pthread_mutex_lock(&lock);
    done = 1;
    pthread_mutex_unlock(&lock);
    pthread_cond_broadcast(&ready);
    pthread_join(worker_thread, NULL);
    pthread_join(js_thread, NULL);
  }
  const double audio = (double)periods * period / rate;
  printf("%ld periods of %lu frames (%.2f s of audio), %ld polls, %ld xruns\n", periods, period, audio, polls, xruns);
  printf("input thread: %.3f ms CPU per audio s, %.2f voluntary switches per period\n", input_ms / audio,
         (double)input_vcsw / periods);
  if (threads == 3) {
    printf("worker thread: %.3f ms CPU per audio s, %.2f voluntary switches per period\n", worker_ms / audio,
           (double)worker_vcsw / periods);
    printf("event thread: %.3f ms CPU per audio s, %.2f voluntary switches per period\n", js_ms / audio,
           (double)js_vcsw / periods);
    printf("all three: %.3f ms CPU per audio s\n", (input_ms + worker_ms + js_ms) / audio);
  }
  snd_pcm_close(pcm);
  return 0;
}

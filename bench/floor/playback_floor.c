/* The least a playback of the paced test PCM can cost: only the ALSA calls kelvra's output worker
 * makes per period (poll on the PCM's descriptors and a wake pipe, the revents, status and avail
 * checks, writei), on the same PCM with the same hardware and software parameters: FLOAT_LE, the
 * period the device picks by itself with a buffer of two, a start threshold of two periods,
 * avail_min one period, timestamps. Each period is copied from a long source buffer, as the fill
 * callback copies a long chunk's samples.
 *
 *   playback_floor [--pcm default] [--rate 16000] [--channels 1] [--seconds 8]
 *
 * Prints the thread's CPU per second of audio and per period and its context switches per period
 * (strace -c gives the system calls). Run with ALSA_CONFIG_PATH pointing at the test world's
 * streams.conf. */
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "floor_pcm.h"

int main(int argc, char **argv) {
  const char *name = "default";
  unsigned rate = 16000, channels = 1;
  double seconds = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--pcm")) name = argv[i + 1];
    else if (!strcmp(argv[i], "--rate")) rate = (unsigned)atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--channels")) channels = (unsigned)atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--seconds")) seconds = atof(argv[i + 1]);
    else {
      fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }

  snd_pcm_t *pcm;
  int err;
  if ((err = snd_pcm_open(&pcm, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK)) < 0) die("snd_pcm_open", err);
  snd_pcm_hw_params_t *hw;
  snd_pcm_hw_params_alloca(&hw);
  /* As kelvra's open: once to learn the device's own period, again with a buffer of two of them. */
  base_params(pcm, hw, rate, channels);
  if ((err = snd_pcm_hw_params(pcm, hw)) < 0) die("snd_pcm_hw_params", err);
  snd_pcm_uframes_t period = 0;
  int dir = 0;
  snd_pcm_hw_params_get_period_size(hw, &period, &dir);
  base_params(pcm, hw, rate, channels);
  snd_pcm_uframes_t buffer = 2 * period;
  dir = 0;
  snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir);
  snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
  if ((err = snd_pcm_hw_params(pcm, hw)) < 0) die("snd_pcm_hw_params", err);
  sw_params(pcm, 2 * period, period);
  if ((err = snd_pcm_prepare(pcm)) < 0) die("snd_pcm_prepare", err);

  int count = 0;
  struct pollfd *fds = poll_set(pcm, &count);
  snd_pcm_status_t *status;
  snd_pcm_status_malloc(&status);
  const size_t period_samples = period * channels;
  float *buf = malloc(period_samples * sizeof(float));
  const long want = (long)(seconds * rate / period + 0.5);
  /* The source: all of the audio, as one long chunk would hold it. */
  const size_t source_samples = (size_t)(want + 2) * period_samples;
  float *source = malloc(source_samples * sizeof(float));
  for (size_t i = 0; i < source_samples; ++i) source[i] = (float)(i % 100) / 400.0f;

  double t0 = thread_cpu_ms();
  struct rusage r0, r1;
  getrusage(RUSAGE_THREAD, &r0);
  struct timespec w0, w1;
  clock_gettime(CLOCK_MONOTONIC, &w0);
  long polls = 0, periods = 0, xruns = 0;
  size_t at = 0;
  while (periods < want + 2) {
    for (int i = 0; i <= count; ++i) fds[i].revents = 0;
    if (poll(fds, (nfds_t)count + 1, -1) < 0) continue;
    ++polls;
    unsigned short revents = 0;
    snd_pcm_poll_descriptors_revents(pcm, fds + 1, (unsigned)count, &revents);
    if (!(revents & POLLOUT)) continue;
    snd_pcm_status(pcm, status);
    snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
    if (avail == -EPIPE) {
      ++xruns;
      snd_pcm_prepare(pcm);
      continue;
    }
    if (avail < (snd_pcm_sframes_t)period) continue;
    memset(buf, 0, period_samples * sizeof(float));
    memcpy(buf, source + at, period_samples * sizeof(float));
    at += period_samples;
    snd_pcm_sframes_t put = snd_pcm_writei(pcm, buf, period);
    if (put == -EPIPE) {
      ++xruns;
      snd_pcm_recover(pcm, -EPIPE, 1);
      continue;
    }
    ++periods;
  }
  clock_gettime(CLOCK_MONOTONIC, &w1);
  getrusage(RUSAGE_THREAD, &r1);
  const double cpu = thread_cpu_ms() - t0;
  const double wall = (w1.tv_sec - w0.tv_sec) + (w1.tv_nsec - w0.tv_nsec) / 1e9;
  /* The first two periods fill the buffer at once; the rest are paced. */
  printf("%ld periods of %lu frames in %.2f s (%ld polls, %ld xruns)\n", periods, period, wall, polls, xruns);
  printf("CPU %.3f ms per audio s (per wall s), %.1f µs per period, %.2f voluntary and %.2f involuntary switches per period\n",
         cpu / wall, cpu * 1e3 / periods, (double)(r1.ru_nvcsw - r0.ru_nvcsw) / periods,
         (double)(r1.ru_nivcsw - r0.ru_nivcsw) / periods);
  snd_pcm_close(pcm);
  return 0;
}

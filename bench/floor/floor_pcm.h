/* What the two ALSA floors share: the thread's CPU clock, the exit on a failed call, kelvra's
 * hardware parameters before the period and buffer sizes, its software parameters with the
 * timestamp fallback, and the poll set of a wake pipe followed by the PCM's descriptors. */
#pragma once

#include <alsa/asoundlib.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static inline double thread_cpu_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static inline void die(const char *what, int err) {
  fprintf(stderr, "%s: %s\n", what, snd_strerror(err));
  exit(1);
}

static inline void base_params(snd_pcm_t *pcm, snd_pcm_hw_params_t *hw, unsigned rate, unsigned channels) {
  snd_pcm_hw_params_any(pcm, hw);
  snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_FLOAT_LE);
  snd_pcm_hw_params_set_rate(pcm, hw, rate, 0);
  snd_pcm_hw_params_set_channels(pcm, hw, channels);
}

/* Start threshold and avail_min as given, timestamps on, monotonic raw where the PCM has it. */
static inline void sw_params(snd_pcm_t *pcm, snd_pcm_uframes_t start, snd_pcm_uframes_t avail_min) {
  snd_pcm_sw_params_t *sw;
  int err;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_sw_params_current(pcm, sw);
  snd_pcm_sw_params_set_start_threshold(pcm, sw, start);
  snd_pcm_sw_params_set_avail_min(pcm, sw, avail_min);
  snd_pcm_sw_params_set_tstamp_mode(pcm, sw, SND_PCM_TSTAMP_ENABLE);
  snd_pcm_sw_params_set_tstamp_type(pcm, sw, SND_PCM_TSTAMP_TYPE_MONOTONIC_RAW);
  if (snd_pcm_sw_params(pcm, sw) < 0) {
    snd_pcm_sw_params_set_tstamp_type(pcm, sw, SND_PCM_TSTAMP_TYPE_MONOTONIC);
    if ((err = snd_pcm_sw_params(pcm, sw)) < 0) die("snd_pcm_sw_params", err);
  }
}

/* fds[0] is the read end of a new wake pipe, the PCM's descriptors follow; *count is theirs. */
static inline struct pollfd *poll_set(snd_pcm_t *pcm, int *count) {
  int wake[2];
  if (pipe(wake) < 0) exit(1);
  *count = snd_pcm_poll_descriptors_count(pcm);
  struct pollfd *fds = calloc((size_t)*count + 1, sizeof *fds);
  fds[0] = (struct pollfd){.fd = wake[0], .events = POLLIN};
  snd_pcm_poll_descriptors(pcm, fds + 1, (unsigned)*count);
  return fds;
}

/* kelvratest: the PCM of our ALSA test world. An ioplug device whose hardware space, open result and
 * timing the test configuration decides, so tests can meet devices that no machine here has.
 *
 * Configuration keys (all optional):
 *   formats [ "S16_LE" "FLOAT_LE" ]   accepted sample formats (default S16_LE S24_LE S32_LE FLOAT_LE)
 *   rates [ 48000 96000 ]             accepted rates as a list, or
 *   rate_min / rate_max               a continuous range (default 1000 ... 384000)
 *   channels [ 2 8 ]                  accepted channel counts as a list, or
 *   channels_min / channels_max       a range (default 1 ... 32)
 *   buffer_min / buffer_max           buffer size in frames (exact when the device has one format and
 *                                     one channel count; otherwise also enforced when parameters are
 *                                     installed)
 *   period_min / period_max           period size in frames (as exact as the buffer limits)
 *   busy true                         every open fails with EBUSY, as a device held by another process
 *   open_error E                      every open fails with the error number E
 *
 * Stream-test keys (all optional):
 *   capture_ramp true                 capture delivers a ramp instead of silence: interleaved sample k,
 *                                     counted from the open across every read, is ((k % 32768) - 16384)
 *                                     / 32768 (FLOAT_LE as is, S16_LE x 32768, S32_LE x 65536 x 32768)
 *   sink "path"                       playback appends every frame it is given, raw, to this file
 *                                     (truncated at the open)
 *   start_log "path"                  every start writes the instant the clock started, in
 *                                     nanoseconds of CLOCK_MONOTONIC as decimal text, over this
 *                                     file: a benchmark takes its latency origin from the device
 *   xrun_after N                      once the position passes N periods after the first start, the
 *                                     position reports an xrun (once per open)
 *   xrun_pollerr true                 an xrun shows as a kernel device shows it: the PCM enters the XRUN
 *                                     state at once and poll reports POLLERR with the direction's event
 *   pollerr_after N                   poll reports POLLERR once the position passes N periods after the
 *                                     last prepare, for as long as the PCM runs
 *   pollerr_count K                   ... but only K times in all (default: no limit), so that the
 *                                     fault passes
 *   patient true                      the device never xruns by itself: a playback that runs dry waits
 *                                     for data and a capture whose buffer is full waits to be read, the
 *                                     clock restarting where the position stopped (xrun_after still
 *                                     makes its xrun). Still paced: never faster than real time
 *   write_error_after N               the Nth playback transfer after the open fails, and so does every
 *                                     later one, up to write_error_count failures in all (default: all)
 *   write_error_errno E               the error number of those failures (default 5, EIO)
 *   short_write_after N               the Nth playback transfer takes only half its frames and the
 *                                     next one fails with EAGAIN, so that snd_pcm_writei comes back
 *                                     short once
 *
 * Timing: a running PCM advances in real time. The hardware position is derived from the monotonic
 * clock, and a timerfd that ticks once per period is what poll waits on. Capture delivers silence,
 * playback discards what it is given. A capture that is not read in time overruns and a playback
 * that is not fed in time underruns, as real hardware does, unless the PCM is patient: then a test
 * that is not about timing cannot fail because a loaded machine ran its reader or writer late. */

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#define KT_MAX_LIST 64

struct kt_list {
  unsigned int count;
  unsigned int values[KT_MAX_LIST];
};

struct kt_config {
  struct kt_list formats;
  struct kt_list rates;
  unsigned int rate_min, rate_max;
  struct kt_list channels;
  unsigned int channels_min, channels_max;
  unsigned long buffer_min, buffer_max; /* frames; 0 = not restricted */
  unsigned long period_min, period_max; /* frames; 0 = not restricted */
  int busy;
  unsigned long open_error;
  int capture_ramp;
  int xrun_pollerr;
  int patient;
  char sink[PATH_MAX];
  char start_log[PATH_MAX];
  unsigned long xrun_after, pollerr_after, write_error_after, write_error_errno, write_error_count;
  unsigned long short_write_after;
  unsigned long pollerr_count;
};

struct kt_pcm {
  snd_pcm_ioplug_t io;
  struct kt_config config;
  int timer_fd;
  int running;
  /* Frames the device has moved since prepare, never wrapped. */
  uint64_t hw_frames;
  /* hw_frames at the moment the clock base was taken. */
  uint64_t base_frames;
  uint64_t base_ns;
  snd_pcm_uframes_t boundary;
  uint64_t period_ns;
  int paused;
  int started_once;
  int xrun_reported;
  int xrun_pending; /* an on-demand xrun that the position call has not reported yet */
  uint64_t ramp_sample;   /* next ramp sample index */
  int sink_fd;
  unsigned long transfers; /* playback transfer calls since the open */
  unsigned long write_errors;
  int refuse_next; /* the transfer after a short one fails with EAGAIN */
  unsigned long pollerrs; /* POLLERR reports since the open */
};

static uint64_t kt_now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* ALSA's own rule: the largest power-of-two multiple of the buffer size that leaves room for one more
 * buffer below LONG_MAX. Positions reported with BOUNDARY_WA wrap there. */
static snd_pcm_uframes_t kt_boundary_for(snd_pcm_uframes_t buffer_size) {
  snd_pcm_uframes_t boundary = buffer_size ? buffer_size : 1;
  while (boundary * 2 <= (snd_pcm_uframes_t)LONG_MAX - buffer_size) boundary *= 2;
  return boundary;
}

static void kt_arm(struct kt_pcm *kt, uint64_t first_ns, uint64_t interval_ns) {
  struct itimerspec spec;
  memset(&spec, 0, sizeof spec);
  spec.it_value.tv_sec = (time_t)(first_ns / 1000000000u);
  spec.it_value.tv_nsec = (long)(first_ns % 1000000000u);
  spec.it_interval.tv_sec = (time_t)(interval_ns / 1000000000u);
  spec.it_interval.tv_nsec = (long)(interval_ns % 1000000000u);
  timerfd_settime(kt->timer_fd, 0, &spec, NULL);
}

static void kt_drain_timer(struct kt_pcm *kt) {
  uint64_t expirations;
  while (read(kt->timer_fd, &expirations, sizeof expirations) == (ssize_t)sizeof expirations) {
  }
}

/* Brings hw_frames up to the clock. Returns -EPIPE when the application fell behind the device. */
static int kt_update(struct kt_pcm *kt) {
  if (!kt->running) return 0;
  const uint64_t now = kt_now_ns();
  unsigned __int128 moved = (unsigned __int128)(now - kt->base_ns) * kt->io.rate / 1000000000u;
  uint64_t target = kt->base_frames + (uint64_t)moved;
  if (kt->config.xrun_after && !kt->xrun_reported &&
      target >= (uint64_t)kt->config.xrun_after * kt->io.period_size) {
    kt->xrun_reported = 1;
    kt->xrun_pending = 1;
    kt->hw_frames = target;
    return -EPIPE;
  }
  snd_pcm_uframes_t hw_mod = (snd_pcm_uframes_t)(kt->hw_frames % kt->boundary);
  snd_pcm_uframes_t appl = kt->io.appl_ptr;
  if (kt->config.patient) {
    /* The position goes only as far as there is data to play or room to capture into; from there
     * the clock starts again, so the time spent waiting is not made up in a rush later. */
    snd_pcm_uframes_t room = kt->io.stream == SND_PCM_STREAM_PLAYBACK
                                 ? (appl + kt->boundary - hw_mod) % kt->boundary
                                 : kt->io.buffer_size - (hw_mod + kt->boundary - appl) % kt->boundary;
    if (target - kt->hw_frames > room) {
      kt->hw_frames += room;
      kt->base_ns = now;
      kt->base_frames = kt->hw_frames;
      return 0;
    }
    kt->hw_frames = target;
    return 0;
  }
  if (kt->io.stream == SND_PCM_STREAM_PLAYBACK) {
    snd_pcm_uframes_t queued = (appl + kt->boundary - hw_mod) % kt->boundary;
    if (target - kt->hw_frames > queued) {
      kt->hw_frames += queued;
      return -EPIPE;
    }
  } else {
    snd_pcm_uframes_t unread = (hw_mod + kt->boundary - appl) % kt->boundary;
    if (unread + (target - kt->hw_frames) > kt->io.buffer_size) {
      kt->hw_frames = target;
      return -EPIPE;
    }
  }
  kt->hw_frames = target;
  return 0;
}

static snd_pcm_uframes_t kt_avail(struct kt_pcm *kt) {
  snd_pcm_uframes_t hw_mod = (snd_pcm_uframes_t)(kt->hw_frames % kt->boundary);
  snd_pcm_uframes_t appl = kt->io.appl_ptr;
  if (kt->io.stream == SND_PCM_STREAM_PLAYBACK)
    return kt->io.buffer_size - (appl + kt->boundary - hw_mod) % kt->boundary;
  return (hw_mod + kt->boundary - appl) % kt->boundary;
}

/* Written after the timer is armed, so the file costs the clock nothing; a failure to write it only
 * leaves the file as it was. */
static void kt_log_start(const struct kt_pcm *kt) {
  if (!kt->config.start_log[0]) return;
  int fd = open(kt->config.start_log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char text[32];
  int n = snprintf(text, sizeof text, "%llu\n", (unsigned long long)kt->base_ns);
  if (n > 0) {
    ssize_t written = write(fd, text, (size_t)n);
    (void)written;
  }
  close(fd);
}

static int kt_start(snd_pcm_ioplug_t *io) {
  struct kt_pcm *kt = io->private_data;
  kt->running = 1;
  kt->paused = 0;
  kt->started_once = 1;
  kt->base_ns = kt_now_ns();
  kt->base_frames = kt->hw_frames;
  kt_arm(kt, kt->period_ns, kt->period_ns);
  kt_log_start(kt);
  return 0;
}

static int kt_stop(snd_pcm_ioplug_t *io) {
  struct kt_pcm *kt = io->private_data;
  kt_update(kt);
  kt->running = 0;
  kt_arm(kt, 0, 0);
  kt_drain_timer(kt);
  return 0;
}

static snd_pcm_sframes_t kt_pointer(snd_pcm_ioplug_t *io) {
  struct kt_pcm *kt = io->private_data;
  if (kt_update(kt) < 0 || kt->xrun_pending) {
    kt->xrun_pending = 0;
    return -EPIPE;
  }
  return (snd_pcm_sframes_t)(kt->hw_frames % kt->boundary);
}

static float kt_ramp_value(uint64_t k) { return (float)((int64_t)(k % 32768) - 16384) / 32768.0f; }

static void kt_write_ramp(struct kt_pcm *kt, const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
                          snd_pcm_uframes_t size) {
  snd_pcm_ioplug_t *io = &kt->io;
  for (snd_pcm_uframes_t f = 0; f < size; ++f) {
    for (unsigned int c = 0; c < io->channels; ++c) {
      const snd_pcm_channel_area_t *a = &areas[c];
      char *at = (char *)a->addr + (a->first + (offset + f) * a->step) / 8;
      float value = kt_ramp_value(kt->ramp_sample++);
      if (io->format == SND_PCM_FORMAT_FLOAT_LE) {
        memcpy(at, &value, sizeof value);
      } else if (io->format == SND_PCM_FORMAT_S16_LE) {
        int16_t v = (int16_t)(value * 32768.0f);
        memcpy(at, &v, sizeof v);
      } else if (io->format == SND_PCM_FORMAT_S32_LE) {
        int32_t v = (int32_t)((double)value * 2147483648.0);
        memcpy(at, &v, sizeof v);
      } else {
        snd_pcm_area_silence(a, offset + f, 1, io->format);
      }
    }
  }
}

static void kt_write_sink(struct kt_pcm *kt, const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
                          snd_pcm_uframes_t size) {
  snd_pcm_ioplug_t *io = &kt->io;
  int bytes = snd_pcm_format_physical_width(io->format) / 8;
  if (bytes <= 0) return;
  char frame[32 * 8];
  for (snd_pcm_uframes_t f = 0; f < size; ++f) {
    for (unsigned int c = 0; c < io->channels; ++c) {
      const snd_pcm_channel_area_t *a = &areas[c];
      memcpy(frame + c * bytes, (const char *)a->addr + (a->first + (offset + f) * a->step) / 8, (size_t)bytes);
    }
    size_t left = (size_t)bytes * io->channels;
    const char *p = frame;
    while (left > 0) {
      ssize_t n = write(kt->sink_fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      p += n;
      left -= (size_t)n;
    }
  }
}

static snd_pcm_sframes_t kt_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                     snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  struct kt_pcm *kt = io->private_data;
  if (io->stream == SND_PCM_STREAM_CAPTURE) {
    if (kt->config.capture_ramp)
      kt_write_ramp(kt, areas, offset, size);
    else
      snd_pcm_areas_silence(areas, offset, io->channels, size, io->format);
    return (snd_pcm_sframes_t)size;
  }
  kt->transfers++;
  if (kt->refuse_next) {
    kt->refuse_next = 0;
    return -EAGAIN;
  }
  if (kt->config.short_write_after && kt->transfers == kt->config.short_write_after && size > 1) {
    size /= 2;
    kt->refuse_next = 1;
  }
  if (kt->config.write_error_after && kt->transfers >= kt->config.write_error_after &&
      (!kt->config.write_error_count || kt->write_errors < kt->config.write_error_count)) {
    kt->write_errors++;
    return -(snd_pcm_sframes_t)kt->config.write_error_errno;
  }
  if (kt->sink_fd >= 0) kt_write_sink(kt, areas, offset, size);
  return (snd_pcm_sframes_t)size;
}

static int kt_close(snd_pcm_ioplug_t *io) {
  struct kt_pcm *kt = io->private_data;
  if (kt->timer_fd >= 0) close(kt->timer_fd);
  if (kt->sink_fd >= 0) close(kt->sink_fd);
  free(kt);
  return 0;
}

static int kt_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *params) {
  (void)params;
  struct kt_pcm *kt = io->private_data;
  if (kt->config.buffer_min && io->buffer_size < kt->config.buffer_min) return -EINVAL;
  if (kt->config.buffer_max && io->buffer_size > kt->config.buffer_max) return -EINVAL;
  if (kt->config.period_min && io->period_size < kt->config.period_min) return -EINVAL;
  if (kt->config.period_max && io->period_size > kt->config.period_max) return -EINVAL;
  kt->boundary = kt_boundary_for(io->buffer_size);
  /* Rounded up, so that a tick never comes before a whole period has passed on the clock. */
  kt->period_ns = ((uint64_t)io->period_size * 1000000000u + io->rate - 1) / io->rate;
  if (kt->period_ns == 0) kt->period_ns = 1;
  return 0;
}

static int kt_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params) {
  struct kt_pcm *kt = io->private_data;
  snd_pcm_uframes_t boundary;
  if (snd_pcm_sw_params_get_boundary(params, &boundary) == 0 && boundary) kt->boundary = boundary;
  return 0;
}

static int kt_prepare(snd_pcm_ioplug_t *io) {
  struct kt_pcm *kt = io->private_data;
  kt->running = 0;
  kt->paused = 0;
  kt->xrun_pending = 0;
  kt->hw_frames = 0;
  kt->base_frames = 0;
  kt_arm(kt, 0, 0);
  kt_drain_timer(kt);
  /* A prepared playback has a whole buffer of room before any tick: poll must say so at once. */
  if (io->stream == SND_PCM_STREAM_PLAYBACK) kt_arm(kt, 1, 0);
  return 0;
}

static int kt_pause(snd_pcm_ioplug_t *io, int enable) {
  struct kt_pcm *kt = io->private_data;
  if (enable) {
    if (!kt->running) return 0;
    kt_update(kt);
    kt->running = 0;
    kt->paused = 1;
    kt_arm(kt, 0, 0);
    return 0;
  }
  /* Only a paused PCM resumes; hardware refuses to resume one that was never paused. */
  if (kt->running || !kt->paused) return -EBADFD;
  return kt_start(io);
}

/* The timerfd only ever becomes readable, so poll waits for POLLIN on it whatever the direction and
 * the direction's event is made up here. While a whole period is available the tick is left unread,
 * so a worker that fell behind is woken again at once instead of one period per tick. */
static int kt_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds, unsigned short *revents) {
  struct kt_pcm *kt = io->private_data;
  (void)pfd;
  (void)nfds;
  unsigned short ready = io->stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
  int xrun = kt_update(kt) < 0;
  if (kt->config.pollerr_after && kt->running &&
      kt->hw_frames >= (uint64_t)kt->config.pollerr_after * io->period_size &&
      (!kt->config.pollerr_count || kt->pollerrs < kt->config.pollerr_count)) {
    /* The tick is left unread: a device in error keeps poll awake, as a broken one does. */
    kt->pollerrs++;
    *revents = POLLERR;
    return 0;
  }
  if (xrun && kt->config.xrun_pollerr) {
    snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
    *revents = ready | POLLERR;
    return 0;
  }
  if (xrun) {
    /* The position call that follows reports the xrun; poll itself only says "look". */
    *revents = ready;
    return 0;
  }
  /* A draining playback waits for the whole buffer to play out, not for room: wake it once per tick
   * so it can look again, rather than at once for as long as a period of room is free. */
  if (io->state == SND_PCM_STATE_DRAINING) {
    kt_drain_timer(kt);
    *revents = ready;
    return 0;
  }
  if (kt_avail(kt) >= io->period_size) {
    *revents = ready;
    /* A playback that has not started yet has no ticks: keep the descriptor readable by hand. */
    if (!kt->running) kt_arm(kt, 1, 0);
    return 0;
  }
  kt_drain_timer(kt);
  *revents = 0;
  return 0;
}

static int kt_delay(snd_pcm_ioplug_t *io, snd_pcm_sframes_t *delayp) {
  struct kt_pcm *kt = io->private_data;
  kt_update(kt);
  snd_pcm_uframes_t avail = kt_avail(kt);
  if (io->stream == SND_PCM_STREAM_PLAYBACK)
    *delayp = (snd_pcm_sframes_t)(io->buffer_size - avail);
  else
    *delayp = (snd_pcm_sframes_t)avail;
  return 0;
}

static const snd_pcm_ioplug_callback_t kt_callbacks = {
    .start = kt_start,
    .stop = kt_stop,
    .pointer = kt_pointer,
    .transfer = kt_transfer,
    .close = kt_close,
    .hw_params = kt_hw_params,
    .sw_params = kt_sw_params,
    .prepare = kt_prepare,
    .pause = kt_pause,
    .poll_revents = kt_poll_revents,
    .delay = kt_delay,
};

static int kt_read_uint(snd_config_t *node, const char *id, unsigned long max, unsigned long *out) {
  long value;
  if (snd_config_get_integer(node, &value) < 0 || value < 0 || (unsigned long)value > max) {
    SNDERR("kelvratest: %s must be an integer between 0 and %lu", id, max);
    return -EINVAL;
  }
  *out = (unsigned long)value;
  return 0;
}

static int kt_read_list(snd_config_t *node, const char *id, int formats, struct kt_list *list) {
  snd_config_iterator_t i, next;
  if (snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND) {
    SNDERR("kelvratest: %s must be a list", id);
    return -EINVAL;
  }
  list->count = 0;
  snd_config_for_each(i, next, node) {
    snd_config_t *item = snd_config_iterator_entry(i);
    if (list->count == KT_MAX_LIST) {
      SNDERR("kelvratest: %s holds more than %d values", id, KT_MAX_LIST);
      return -EINVAL;
    }
    if (formats) {
      const char *text;
      snd_pcm_format_t format;
      if (snd_config_get_string(item, &text) < 0 || (format = snd_pcm_format_value(text)) == SND_PCM_FORMAT_UNKNOWN) {
        SNDERR("kelvratest: %s holds an unknown format", id);
        return -EINVAL;
      }
      list->values[list->count++] = (unsigned int)format;
    } else {
      unsigned long value;
      if (kt_read_uint(item, id, UINT_MAX, &value) < 0) return -EINVAL;
      list->values[list->count++] = (unsigned int)value;
    }
  }
  if (list->count == 0) {
    SNDERR("kelvratest: %s is empty", id);
    return -EINVAL;
  }
  return 0;
}

static int kt_parse(snd_config_t *conf, struct kt_config *config) {
  snd_config_iterator_t i, next;
  static const unsigned int default_formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S32_LE,
                                                 SND_PCM_FORMAT_FLOAT_LE};
  memset(config, 0, sizeof *config);
  config->formats.count = sizeof default_formats / sizeof default_formats[0];
  memcpy(config->formats.values, default_formats, sizeof default_formats);
  config->rate_min = 1000;
  config->rate_max = 384000;
  config->channels_min = 1;
  config->channels_max = 32;
  config->write_error_errno = EIO;

  snd_config_for_each(i, next, conf) {
    snd_config_t *node = snd_config_iterator_entry(i);
    const char *id;
    unsigned long value;
    int err = 0;
    if (snd_config_get_id(node, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    if (strcmp(id, "formats") == 0) {
      err = kt_read_list(node, id, 1, &config->formats);
    } else if (strcmp(id, "rates") == 0) {
      err = kt_read_list(node, id, 0, &config->rates);
    } else if (strcmp(id, "channels") == 0) {
      err = kt_read_list(node, id, 0, &config->channels);
    } else if (strcmp(id, "rate_min") == 0) {
      err = kt_read_uint(node, id, UINT_MAX, &value);
      config->rate_min = (unsigned int)value;
    } else if (strcmp(id, "rate_max") == 0) {
      err = kt_read_uint(node, id, UINT_MAX, &value);
      config->rate_max = (unsigned int)value;
    } else if (strcmp(id, "channels_min") == 0) {
      err = kt_read_uint(node, id, UINT_MAX, &value);
      config->channels_min = (unsigned int)value;
    } else if (strcmp(id, "channels_max") == 0) {
      err = kt_read_uint(node, id, UINT_MAX, &value);
      config->channels_max = (unsigned int)value;
    } else if (strcmp(id, "buffer_min") == 0) {
      err = kt_read_uint(node, id, UINT_MAX, &config->buffer_min);
    } else if (strcmp(id, "buffer_max") == 0) {
      err = kt_read_uint(node, id, UINT_MAX, &config->buffer_max);
    } else if (strcmp(id, "period_min") == 0) {
      err = kt_read_uint(node, id, UINT_MAX, &config->period_min);
    } else if (strcmp(id, "period_max") == 0) {
      err = kt_read_uint(node, id, UINT_MAX, &config->period_max);
    } else if (strcmp(id, "xrun_after") == 0) {
      err = kt_read_uint(node, id, UINT_MAX, &config->xrun_after);
    } else if (strcmp(id, "pollerr_after") == 0) {
      err = kt_read_uint(node, id, UINT_MAX, &config->pollerr_after);
    } else if (strcmp(id, "pollerr_count") == 0) {
      err = kt_read_uint(node, id, UINT_MAX, &config->pollerr_count);
    } else if (strcmp(id, "write_error_after") == 0) {
      err = kt_read_uint(node, id, UINT_MAX, &config->write_error_after);
    } else if (strcmp(id, "write_error_errno") == 0) {
      err = kt_read_uint(node, id, 4095, &config->write_error_errno);
    } else if (strcmp(id, "open_error") == 0) {
      err = kt_read_uint(node, id, 4095, &config->open_error);
    } else if (strcmp(id, "short_write_after") == 0) {
      err = kt_read_uint(node, id, UINT_MAX, &config->short_write_after);
    } else if (strcmp(id, "write_error_count") == 0) {
      err = kt_read_uint(node, id, UINT_MAX, &config->write_error_count);
    } else if (strcmp(id, "capture_ramp") == 0 || strcmp(id, "xrun_pollerr") == 0 || strcmp(id, "patient") == 0) {
      err = snd_config_get_bool(node);
      if (err >= 0) {
        *(strcmp(id, "capture_ramp") == 0   ? &config->capture_ramp
          : strcmp(id, "xrun_pollerr") == 0 ? &config->xrun_pollerr
                                            : &config->patient) = err;
        err = 0;
      } else {
        SNDERR("kelvratest: %s must be a boolean", id);
      }
    } else if (strcmp(id, "sink") == 0) {
      const char *text;
      if (snd_config_get_string(node, &text) < 0 || strlen(text) >= sizeof config->sink) {
        SNDERR("kelvratest: sink must be a file path");
        err = -EINVAL;
      } else {
        strcpy(config->sink, text);
      }
    } else if (strcmp(id, "start_log") == 0) {
      const char *text;
      if (snd_config_get_string(node, &text) < 0 || strlen(text) >= sizeof config->start_log) {
        SNDERR("kelvratest: start_log must be a file path");
        err = -EINVAL;
      } else {
        strcpy(config->start_log, text);
      }
    } else if (strcmp(id, "busy") == 0) {
      err = snd_config_get_bool(node);
      if (err >= 0) {
        config->busy = err;
        err = 0;
      } else {
        SNDERR("kelvratest: busy must be a boolean");
      }
    } else {
      SNDERR("kelvratest: unknown field %s", id);
      err = -EINVAL;
    }
    if (err < 0) return err;
  }
  return 0;
}

static void kt_extremes(const struct kt_list *list, unsigned int *lo, unsigned int *hi) {
  *lo = UINT_MAX;
  *hi = 0;
  for (unsigned int k = 0; k < list->count; ++k) {
    if (list->values[k] < *lo) *lo = list->values[k];
    if (list->values[k] > *hi) *hi = list->values[k];
  }
}

static int kt_constrain(struct kt_pcm *kt) {
  snd_pcm_ioplug_t *io = &kt->io;
  const struct kt_config *c = &kt->config;
  static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_RW_NONINTERLEAVED};
  int err;
  if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, access)) < 0) return err;
  if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, c->formats.count, c->formats.values)) < 0)
    return err;

  unsigned int channels_lo = c->channels_min, channels_hi = c->channels_max;
  if (c->channels.count) {
    kt_extremes(&c->channels, &channels_lo, &channels_hi);
    err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_CHANNELS, c->channels.count, c->channels.values);
  } else {
    err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, channels_lo, channels_hi);
  }
  if (err < 0) return err;

  if (c->rates.count)
    err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_RATE, c->rates.count, c->rates.values);
  else
    err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, c->rate_min, c->rate_max);
  if (err < 0) return err;

  /* ioplug restricts buffers in bytes; frames are turned into bytes with the smallest frame for the
   * minimum and the largest for the maximum, so the frame range is never narrower than asked. */
  unsigned int width_lo = UINT_MAX, width_hi = 0;
  for (unsigned int k = 0; k < c->formats.count; ++k) {
    int bits = snd_pcm_format_physical_width((snd_pcm_format_t)c->formats.values[k]);
    unsigned int bytes = bits > 0 ? (unsigned int)bits / 8 : 1;
    if (bytes < width_lo) width_lo = bytes;
    if (bytes > width_hi) width_hi = bytes;
  }
  if (width_lo == 0) width_lo = 1;
  uint64_t frame_lo = (uint64_t)width_lo * (channels_lo ? channels_lo : 1);
  uint64_t frame_hi = (uint64_t)width_hi * (channels_hi ? channels_hi : 1);
  uint64_t buffer_lo = c->buffer_min ? c->buffer_min * frame_lo : 64;
  uint64_t buffer_hi = c->buffer_max ? c->buffer_max * frame_hi : 64u * 1024 * 1024;
  if (buffer_hi > UINT_MAX) buffer_hi = UINT_MAX;
  if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, (unsigned int)buffer_lo,
                                             (unsigned int)buffer_hi)) < 0)
    return err;
  uint64_t period_lo = c->period_min ? c->period_min * frame_lo : 32;
  uint64_t period_hi = c->period_max ? c->period_max * frame_hi : buffer_hi / 2;
  if (period_hi > UINT_MAX) period_hi = UINT_MAX;
  if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, (unsigned int)period_lo,
                                             (unsigned int)period_hi)) < 0)
    return err;
  return snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024);
}

SND_PCM_PLUGIN_DEFINE_FUNC(kelvratest) {
  (void)root;
  struct kt_config config;
  int err = kt_parse(conf, &config);
  if (err < 0) return err;
  if (config.busy) return -EBUSY;
  if (config.open_error) return -(int)config.open_error;

  struct kt_pcm *kt = calloc(1, sizeof *kt);
  if (!kt) return -ENOMEM;
  kt->config = config;
  kt->boundary = kt_boundary_for(1);
  kt->sink_fd = -1;
  if (config.sink[0] && stream == SND_PCM_STREAM_PLAYBACK) {
    kt->sink_fd = open(config.sink, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (kt->sink_fd < 0) {
      err = -errno;
      free(kt);
      return err;
    }
  }
  kt->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (kt->timer_fd < 0) {
    err = -errno;
    if (kt->sink_fd >= 0) close(kt->sink_fd);
    free(kt);
    return err;
  }
  kt->io.version = SND_PCM_IOPLUG_VERSION;
  kt->io.name = "kelvra test PCM";
  kt->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC | SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
  kt->io.poll_fd = kt->timer_fd;
  kt->io.poll_events = POLLIN;
  kt->io.mmap_rw = 0;
  kt->io.callback = &kt_callbacks;
  kt->io.private_data = kt;

  err = snd_pcm_ioplug_create(&kt->io, name, stream, mode);
  if (err < 0) {
    close(kt->timer_fd);
    if (kt->sink_fd >= 0) close(kt->sink_fd);
    free(kt);
    return err;
  }
  err = kt_constrain(kt);
  if (err < 0) {
    snd_pcm_ioplug_delete(&kt->io); /* calls kt_close, which frees kt */
    return err;
  }
  *pcmp = kt->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(kelvratest);

/* The agent's flat interface to system-audio capture: a capture stream of
 * what the machine plays, converted to interleaved 32-bit float packets of at
 * most two channels and kept in a bounded queue (64 packets; the oldest are
 * dropped) from which one reader pulls with a blocking wait and a
 * non-blocking read.
 *
 * Conventions as the other native interfaces: plain C, nothing throws
 * across, small integer results. Every function accepts a NULL handle and
 * then does nothing (returning 0, or -1 for pelm_sck_audio_read).
 *
 * On Linux the stream is the monitor of PulseAudio's default sink
 * (linux-host/facilities/pulseaudio), or a test's fixture source. */
#ifndef PELM_MEDIA_AUDIO_NATIVE_SCK_AUDIO_H_
#define PELM_MEDIA_AUDIO_NATIVE_SCK_AUDIO_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef PELM_EXPORT
#define PELM_EXPORT __attribute__((visibility("default")))
#endif

typedef struct pelm_sck_audio pelm_sck_audio;

/* Each log line (at most 511 bytes) goes to `log`, when given. NULL when
 * memory runs out. */
PELM_EXPORT pelm_sck_audio* pelm_sck_audio_create(void (*log)(void* user_data, const char* line),
                                                  void* user_data);
/* 1 when the stream runs, 0 otherwise. Blocks until the start ends, the
 * timeout passes, the capture is stopped or `cancel` returns nonzero (it is
 * asked every 200 ms). A failed start leaves the handle for the caller to
 * release. */
PELM_EXPORT int32_t pelm_sck_audio_start(pelm_sck_audio* audio, uint32_t timeout_ms,
                                         int32_t (*cancel)(void* user_data),
                                         void* cancel_user_data);
/* Blocks until a packet is queued, the capture is stopped or the timeout
 * passes; 0 only when the capture is stopped and the queue is empty. */
PELM_EXPORT int32_t pelm_sck_audio_wait(pelm_sck_audio* audio, uint32_t timeout_ms);
/* Sets every output to 0 first. -1 for a NULL handle or buffer; with an empty
 * queue 0 while running and -1 once stopped; otherwise removes the oldest
 * packet, copies min(max_frames, its frames) frames (frames x channels
 * floats), fills the outputs and gives 1 (frames beyond the maximum are
 * discarded). Output pointers may be NULL. */
PELM_EXPORT int32_t pelm_sck_audio_read(pelm_sck_audio* audio, float* buffer, uint32_t max_frames,
                                        uint32_t* out_frames, int32_t* out_sample_rate,
                                        uint16_t* out_channels, uint64_t* out_timestamp_us);
PELM_EXPORT void pelm_sck_audio_flush(pelm_sck_audio* audio);
/* Stops the capture; safe to repeat. */
PELM_EXPORT void pelm_sck_audio_stop(pelm_sck_audio* audio);
/* Stops, then frees the queue and the state. */
PELM_EXPORT void pelm_sck_audio_release(pelm_sck_audio* audio);

#ifdef __cplusplus
}
#endif

#endif

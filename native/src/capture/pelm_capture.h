/* The agent's flat interface to screen and cursor capture.
 *
 * Same conventions as the WebRTC interface (pelm_webrtc.h): plain C, opaque
 * handles, error texts as heap strings freed with pelm_string_free, callback
 * tables that the callee copies, no exception across an export.
 *
 * Two capture paths share the frame handles and conversions:
 * - the capture thread (pelm_capture_thread_*): a native thread of its own
 *   that captures at most one frame per 8,333,333 ns (120 per second) and
 *   reports frames, changed cursor images, the screen list and the selected
 *   screen through callbacks, all on that thread (on_destroy excepted);
 * - the synchronous desktop capturer (pelm_desktop_capturer_*): the caller's
 *   thread asks for one frame at a time, with the cursor drawn in, and gets
 *   the result through callbacks on that same thread.
 *
 * Both pass a frame on only when the picture changed since the capturer's
 * previous one (the first frame of a run or a source always, and the next
 * one after pelm_capture_thread_request_frame), on an unchanged screen every
 * 3 s (the capture thread) or every second (the desktop capturer), and once
 * more 100 ms after a changed frame that the consumer released inside its
 * callback (dropped). Other passes deliver nothing; with
 * the server's DAMAGE the capture thread then sleeps until the X server
 * reports a change or a job comes.
 *
 * On Linux both run the WebRTC library's X11 screen capturer of the X server
 * named by DISPLAY; displays are its XRandR monitors (linux-host/facilities/x11).
 */
#ifndef PELM_NATIVE_CAPTURE_PELM_CAPTURE_H_
#define PELM_NATIVE_CAPTURE_PELM_CAPTURE_H_

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef PELM_EXPORT
#define PELM_EXPORT __attribute__((visibility("default")))
#endif

typedef struct pelm_capture_thread pelm_capture_thread;
typedef struct pelm_capture_frame pelm_capture_frame;
typedef struct pelm_desktop_capturer pelm_desktop_capturer;

/* One screen. Titles are valid only during the callback. */
typedef struct pelm_screen_source {
  int64_t id;         /* for pelm_capture_thread_select_source_id: the display id */
  int64_t display_id; /* display of the source */
  int32_t x;          /* left edge in global display coordinates */
  int32_t y;          /* top edge */
  int32_t width;      /* 0 when no display bounds were found */
  int32_t height;     /* 0 when no display bounds were found */
  const char* title;  /* UTF-8 display name */
} pelm_screen_source;

/* Capture-thread notifications. Any function slot may be NULL (skipped). */
typedef struct pelm_capture_thread_callbacks {
  /* The callee owns the frame and frees it with pelm_capture_frame_release. */
  void (*on_frame)(void* user_data, pelm_capture_frame* frame);
  /* BGRA rows of exactly width x 4 bytes, valid only during the call; NULL
   * and 0 when there is no image. */
  void (*on_cursor_image)(void* user_data, int32_t width, int32_t height, int32_t hotspot_x,
                          int32_t hotspot_y, const uint8_t* pixels, uint64_t byte_count);
  /* NULL and 0 when the list is empty. */
  void (*on_screen_sources)(void* user_data, const pelm_screen_source* sources, uint64_t count);
  void (*on_source_selected)(void* user_data, int64_t source_id);
  /* Capture stopped for good: "screen_capture_permanent_error". */
  void (*on_failed)(void* user_data, const char* code);
  /* One diagnostic line of at most 511 bytes. */
  void (*on_log)(void* user_data, const char* line);
  /* Exactly once, during pelm_capture_thread_release, after the worker
   * thread has ended; the last call with this user data. */
  void (*on_destroy)(void* user_data);
  void* user_data;
} pelm_capture_thread_callbacks;

/* Desktop-capturer notifications. The capturer itself calls only on_frame,
 * on_failure and on_destroy. */
typedef struct pelm_capture_callbacks {
  void (*on_frame)(void* user_data, pelm_capture_frame* frame);
  void (*on_failure)(void* user_data, int32_t permanent);
  void (*on_log)(void* user_data, const char* line);
  bool (*is_cancelled)(void* user_data);
  void (*on_destroy)(void* user_data);
  void* user_data;
} pelm_capture_callbacks;

/* ---- capture thread ------------------------------------------------------ */

/* An idle capture thread with a copy of the table (NULL: no callbacks). NULL
 * only when memory is exhausted; on_destroy is then never called. */
PELM_EXPORT pelm_capture_thread* pelm_capture_thread_create(
    const pelm_capture_thread_callbacks* callbacks);
/* Begins a run unless one is running. */
PELM_EXPORT void pelm_capture_thread_start(pelm_capture_thread* thread);
PELM_EXPORT void pelm_capture_thread_refresh_screen_sources(pelm_capture_thread* thread);
PELM_EXPORT void pelm_capture_thread_select_source_id(pelm_capture_thread* thread,
                                                      int64_t source_id);
/* Passes on the frame of the next capture pass whatever it shows (a key
 * frame is to be made on a screen that may not change). */
PELM_EXPORT void pelm_capture_thread_request_frame(pelm_capture_thread* thread);
/* Stops and joins the worker, calls on_destroy, frees the object. */
PELM_EXPORT void pelm_capture_thread_release(pelm_capture_thread* thread);

/* ---- frames and conversions ----------------------------------------------- */

PELM_EXPORT int32_t pelm_capture_frame_width(const pelm_capture_frame* frame);
PELM_EXPORT int32_t pelm_capture_frame_height(const pelm_capture_frame* frame);
PELM_EXPORT int32_t pelm_capture_frame_stride(const pelm_capture_frame* frame);
PELM_EXPORT int32_t pelm_capture_frame_top_left_x(const pelm_capture_frame* frame);
PELM_EXPORT int32_t pelm_capture_frame_top_left_y(const pelm_capture_frame* frame);
/* The first BGRA byte; NULL for NULL. */
PELM_EXPORT const uint8_t* pelm_capture_frame_data(const pelm_capture_frame* frame);
PELM_EXPORT void pelm_capture_frame_release(pelm_capture_frame* frame);

/* One rectangle of a frame's pixels. */
typedef struct pelm_capture_rect {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
} pelm_capture_rect;

/* What changed in the picture since the capturer's previous frame, as
 * rectangles within the frame (clipped to it, not overlapping): all of it
 * for a first frame and after a new source or size, none for an unchanged
 * frame (a refresh). The count, and rectangle `index` (0 .. count - 1);
 * pelm_capture_frame_changed_rect gives 0, or -1 for a bad index or NULL. */
PELM_EXPORT int32_t pelm_capture_frame_changed_count(const pelm_capture_frame* frame);
PELM_EXPORT int32_t pelm_capture_frame_changed_rect(const pelm_capture_frame* frame, int32_t index,
                                                    pelm_capture_rect* out);

/* BGRA (libyuv's "ARGB") to I420: 0, or -1 for invalid arguments. */
PELM_EXPORT int32_t pelm_bgra_to_i420(const uint8_t* bgra, int32_t bgra_stride, uint8_t* y,
                                      int32_t y_stride, uint8_t* u, int32_t u_stride, uint8_t* v,
                                      int32_t v_stride, int32_t width, int32_t height);

#ifdef PELM_TEST_HOOKS
/* Test builds only: while set, capture threads started afterwards pass on
 * the frame of every capture pass, changed or not (what capture did before
 * it followed changes; the benchmarks' yardstick). */
PELM_EXPORT void pelm_test_capture_every_pass(int32_t enabled);
#endif

/* No apartments exist on this platform: 0 always, and nothing. */
PELM_EXPORT int32_t pelm_com_init_mta(void);
PELM_EXPORT void pelm_com_uninit(void);

/* ---- synchronous desktop capturer ----------------------------------------- */

/* NULL with "no macOS screen capturer available" when no capturer can be
 * made (the table is then not taken: no on_destroy). */
PELM_EXPORT pelm_desktop_capturer* pelm_desktop_capturer_create(
    const pelm_capture_callbacks* callbacks, char** error);
/* 1 when the handle or its capturer is missing; otherwise asks for one frame,
 * whose result arrives through the callbacks before the call returns, and
 * gives 0. */
PELM_EXPORT int32_t pelm_desktop_capturer_capture_frame(pelm_desktop_capturer* capturer);
/* The chosen display id; 0 when none or NULL. */
PELM_EXPORT int64_t pelm_desktop_capturer_display_id(const pelm_desktop_capturer* capturer);
/* Destroys the capturer, then calls on_destroy, then frees the handle. */
PELM_EXPORT void pelm_desktop_capturer_release(pelm_desktop_capturer* capturer);

#ifdef __cplusplus
}
#endif

#endif /* PELM_NATIVE_CAPTURE_PELM_CAPTURE_H_ */

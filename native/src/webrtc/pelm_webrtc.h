/* The agent's flat interface to the WebRTC native library.
 *
 * Plain C: opaque handles with atomic reference counts, plain records, error
 * texts returned as heap strings (free them with pelm_string_free), callback
 * tables of function pointers that the callee copies. No exception crosses an
 * export; an exception inside one (only allocation failure can raise one) ends
 * the process.
 *
 * Integer results: 0 success, 1 bad arguments or missing object, 2 the
 * operation failed. An error out-parameter (`char** error`) may be NULL; it is
 * written only on failure, and left NULL when the text cannot be allocated.
 *
 * Threads: every factory owns "pelm-network", "pelm-worker" and
 * "pelm-signaling". Every peer-connection call runs as a blocking call on
 * "pelm-signaling" (inline when the caller is already there), and every
 * peer-connection, SDP and data-channel notification arrives there. The last
 * release of a factory must not happen on one of its own threads.
 *
 * Callback tables end with on_release and a user-data word. on_release is
 * called exactly once per accepted table and is the last call made with its
 * user data; free the user data there and nowhere else.
 */
#ifndef PELM_NATIVE_WEBRTC_PELM_WEBRTC_H_
#define PELM_NATIVE_WEBRTC_PELM_WEBRTC_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef PELM_EXPORT
#define PELM_EXPORT __attribute__((visibility("default")))
#endif

typedef struct pelm_factory pelm_factory;
typedef struct pelm_pc pelm_pc;
typedef struct pelm_dc pelm_dc;
typedef struct pelm_video_source pelm_video_source;

/* ---- records ----------------------------------------------------------- */

/* One ICE server with exactly one URL. An entry whose url is NULL contributes
 * no URL; username and password are used only when not NULL. */
typedef struct pelm_ice_server {
  const char* url;
  const char* username;
  const char* password;
} pelm_ice_server;

/* Read during pelm_factory_create_pc only. */
typedef struct pelm_ice_config {
  const pelm_ice_server* servers; /* may be NULL when count is 0 */
  uint64_t count;
  int32_t transport_policy; /* 1 = relay candidates only; anything else = all */
} pelm_ice_config;

/* Peer-connection notifications. Any function slot may be NULL (skipped; for
 * on_data_channel the channel is then not wrapped and not kept). */
typedef struct pelm_pc_callbacks {
  /* 0 stable, 1 have-local-offer, 2 have-local-pranswer, 3 have-remote-offer,
   * 4 have-remote-pranswer, 5 closed */
  void (*on_signaling_change)(void* user_data, int32_t state);
  /* 0 new, 1 connecting, 2 connected, 3 disconnected, 4 failed, 5 closed */
  void (*on_connection_change)(void* user_data, int32_t state);
  /* 0 new, 1 gathering, 2 complete */
  void (*on_ice_gathering_change)(void* user_data, int32_t state);
  /* Both texts are valid only during the call. */
  void (*on_ice_candidate)(void* user_data, const char* candidate, const char* sdp_mid,
                           int32_t sdp_mline_index);
  /* The callee owns the one reference of the new handle. */
  void (*on_data_channel)(void* user_data, pelm_dc* channel);
  void (*on_renegotiation_needed)(void* user_data);
  void (*on_release)(void* user_data);
  void* user_data;
} pelm_pc_callbacks;

/* SDP type numbers: 0 offer, 1 provisional answer, 2 answer, 3 rollback. */
typedef union pelm_sdp_success {
  /* pelm_pc_create_offer: the type and the text of the new description. */
  void (*offer)(void* user_data, int32_t sdp_type, const char* sdp);
  /* the description setters */
  void (*done)(void* user_data);
} pelm_sdp_success;

typedef struct pelm_sdp_callbacks {
  pelm_sdp_success on_success;
  void (*on_failure)(void* user_data, const char* message);
  /* Exactly once per call, after the success or failure callback. */
  void (*on_release)(void* user_data);
  void* user_data;
} pelm_sdp_callbacks;

/* Nonzero means true. NULL options mean the defaults (1, 0, 1). */
typedef struct pelm_offer_options {
  int32_t voice_activity_detection;
  int32_t ice_restart;
  int32_t use_rtp_mux;
} pelm_offer_options;

/* Data-channel notifications, all on "pelm-signaling". */
typedef struct pelm_dc_callbacks {
  /* 0 connecting, 1 open, 2 closing, 3 closed */
  void (*on_state_change)(void* user_data, int32_t state);
  /* data may be NULL when length is 0; valid only during the call */
  void (*on_message)(void* user_data, const uint8_t* data, uint64_t length, int32_t binary);
  void (*on_buffered_amount_change)(void* user_data, uint64_t sent_bytes);
  /* The maximum message size of the channel's SCTP transport; reported when
   * the channel opens, before the open state change. */
  void (*on_max_message_size)(void* user_data, uint64_t size);
  /* Exactly once: when this table is replaced, cleared, or the channel handle
   * dies (at once, on the calling thread, when the handle is missing). */
  void (*on_release)(void* user_data);
  void* user_data;
} pelm_dc_callbacks;

/* Optional; NULL means the defaults (ordered, reliable, no protocol, not
 * negotiated, id chosen by the library). */
typedef struct pelm_dc_init {
  int32_t ordered;              /* nonzero = ordered delivery */
  int32_t max_retransmits;      /* negative = not set */
  int32_t max_packet_life_time; /* milliseconds; negative = not set */
  const char* protocol;         /* NULL = empty */
  int32_t negotiated;           /* nonzero = negotiated out of band */
  int32_t id;                   /* negative = chosen by the library */
} pelm_dc_init;

/* ---- strings and clocks -------------------------------------------------- */

PELM_EXPORT void pelm_string_free(char* text);
/* The library's monotonic clock. */
PELM_EXPORT uint64_t pelm_time_millis(void);
PELM_EXPORT int64_t pelm_time_micros(void);
/* The process's steady clock in nanoseconds divided by 1000. */
PELM_EXPORT int64_t pelm_steady_micros(void);

/* ---- factory ------------------------------------------------------------- */

/* Codec mode 0: no media engine (data channels only); (mode & 3) == 1: H.264
 * codec factories; any other nonzero mode: AV1 codec factories. NULL when the
 * threads or the library factory cannot be made (nothing is left running). */
PELM_EXPORT pelm_factory* pelm_factory_create(int32_t codec_mode);
PELM_EXPORT pelm_factory* pelm_factory_addref(pelm_factory* factory);
/* The last reference destroys the library factory on the signaling thread,
 * then stops and joins the signaling, worker and network threads. */
PELM_EXPORT void pelm_factory_release(pelm_factory* factory);

/* ---- peer connections ---------------------------------------------------- */

/* NULL factory (or one without its library factory): NULL with "factory not
 * initialized", and the table is not taken (no on_release). Refused by the
 * library: NULL with its message, and on_release has run. */
PELM_EXPORT pelm_pc* pelm_factory_create_pc(pelm_factory* factory, const pelm_ice_config* config,
                                            const pelm_pc_callbacks* callbacks, char** error);
PELM_EXPORT pelm_pc* pelm_pc_addref(pelm_pc* pc);
/* The last reference closes the connection, destroys its observer
 * (on_release), frees the handle and drops its factory reference. */
PELM_EXPORT void pelm_pc_release(pelm_pc* pc);
/* The maximum message size of the SCTP transport, read from the remote
 * description; -1 when the handle, the connection or the transport is
 * missing or the size is not known yet. */
PELM_EXPORT double pelm_pc_sctp_max_message_size(pelm_pc* pc);
PELM_EXPORT void pelm_pc_create_offer(pelm_pc* pc, const pelm_offer_options* options,
                                      const pelm_sdp_callbacks* callbacks);
/* sdp_type outside 1..3 is treated as an offer. */
PELM_EXPORT void pelm_pc_set_local_description(pelm_pc* pc, int32_t sdp_type, const char* sdp,
                                               const pelm_sdp_callbacks* callbacks);
PELM_EXPORT void pelm_pc_set_remote_description(pelm_pc* pc, int32_t sdp_type, const char* sdp,
                                                const pelm_sdp_callbacks* callbacks);
/* sdp_mid NULL means empty. */
PELM_EXPORT int32_t pelm_pc_add_ice_candidate(pelm_pc* pc, const char* candidate,
                                              const char* sdp_mid, int32_t sdp_mline_index,
                                              char** error);
/* label NULL means empty. */
PELM_EXPORT pelm_dc* pelm_pc_create_data_channel(pelm_pc* pc, const char* label,
                                                 const pelm_dc_init* init, char** error);
/* A send-only video track over the source. track_id NULL means "pelm-video";
 * stream_id may be NULL. The resolution limit applies only when both maxima
 * are positive. */
PELM_EXPORT int32_t pelm_pc_add_video_track(pelm_pc* pc, pelm_video_source* source,
                                            const char* track_id, const char* stream_id,
                                            int32_t max_width, int32_t max_height, char** error);

/* The video's bitrate from the first frame on, in bit/s: the bandwidth
 * estimate starts at start_bps within [min_bps, max_bps], and each video
 * sender's encodings get max_bps as their maximum (without one the library
 * starts its encoder with no maximum and the estimate at its own low default,
 * which a large screen cannot be coded at). Call after the tracks are added,
 * before the offer. 1 for a missing handle or values that are not
 * 0 < min_bps <= start_bps <= max_bps; 2 with the library's message when it
 * refuses them. */
PELM_EXPORT int32_t pelm_pc_set_video_bitrate(pelm_pc* pc, int32_t min_bps, int32_t start_bps,
                                              int32_t max_bps, char** error);

/* ---- data channels ------------------------------------------------------- */

PELM_EXPORT pelm_dc* pelm_dc_addref(pelm_dc* channel);
PELM_EXPORT void pelm_dc_release(pelm_dc* channel);
PELM_EXPORT void pelm_dc_set_observer(pelm_dc* channel, const pelm_dc_callbacks* callbacks);
PELM_EXPORT void pelm_dc_clear_observer(pelm_dc* channel);
/* 1 when the handle or channel is missing or data is NULL with a nonzero
 * length; 2 when the channel refuses the message (for example when it is not
 * open) or the message is larger than the SCTP transport's maximum message
 * size (the library would close the channel on it); 0 when it was accepted. */
PELM_EXPORT int32_t pelm_dc_send(pelm_dc* channel, const uint8_t* data, uint64_t length,
                                 int32_t binary, char** error);
PELM_EXPORT void pelm_dc_close(pelm_dc* channel);
/* A heap copy of the label (free with pelm_string_free); NULL for a missing
 * handle or channel. */
PELM_EXPORT char* pelm_dc_label(pelm_dc* channel);
/* 0 connecting, 1 open, 2 closing, 3 closed (also for a missing handle). */
PELM_EXPORT int32_t pelm_dc_state(pelm_dc* channel);
PELM_EXPORT uint64_t pelm_dc_buffered_amount(pelm_dc* channel);

/* ---- video source -------------------------------------------------------- */

PELM_EXPORT pelm_video_source* pelm_video_source_create(void);
PELM_EXPORT pelm_video_source* pelm_video_source_addref(pelm_video_source* source);
PELM_EXPORT void pelm_video_source_release(pelm_video_source* source);
/* Copies the three planes into a new frame and delivers it. 1 for a missing
 * handle, a NULL plane or a size that is not positive; 2 when the frame
 * buffer cannot be made. */
PELM_EXPORT int32_t pelm_video_source_push_i420(pelm_video_source* source, const uint8_t* y,
                                                int32_t stride_y, const uint8_t* u,
                                                int32_t stride_u, const uint8_t* v,
                                                int32_t stride_v, int32_t width, int32_t height,
                                                int64_t timestamp_us);

#ifdef PELM_TEST_HOOKS
/* Test builds only. While set, factories created afterwards gather candidates
 * on loopback interfaces only (the library skips loopback by default). */
PELM_EXPORT void pelm_test_set_loopback_only(int32_t enabled);
/* Test builds only: makes an answer, for in-process peers that answer. */
PELM_EXPORT void pelm_test_pc_create_answer(pelm_pc* pc, const pelm_sdp_callbacks* callbacks);

/* Test builds only: what an answering peer received on its video tracks. */
typedef struct pelm_test_video_report {
  int64_t frames; /* decoded frames delivered so far */
  int32_t width;  /* of the last frame */
  int32_t height;
  int32_t luma_top_left;     /* mean luma of the last frame's top-left quarter */
  int32_t luma_bottom_right; /* and of its bottom-right quarter */
} pelm_test_video_report;
/* Watches every video track the connection receives (call after the remote
 * description is set); 1 for a missing handle. */
PELM_EXPORT int32_t pelm_test_pc_watch_video(pelm_pc* pc);
/* 1 for a missing handle or NULL `out`. */
PELM_EXPORT int32_t pelm_test_pc_video_report(pelm_pc* pc, pelm_test_video_report* out);
#endif

#ifdef __cplusplus
}
#endif

#endif /* PELM_NATIVE_WEBRTC_PELM_WEBRTC_H_ */

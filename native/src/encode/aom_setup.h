/* The native AV1 set-up interface: fills libaom's encoder configuration for
 * real-time screen content at a constant bitrate, initialises the encoder and
 * applies the codec controls in a fixed order. Flat functions; results are
 * libaom's error codes (0 = success). */
#ifndef PELM_NATIVE_ENCODE_AOM_SETUP_H
#define PELM_NATIVE_ENCODE_AOM_SETUP_H

#include <aom/aom_encoder.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Eight 32-bit values, in this order. */
typedef struct pelm_aom_settings {
  int32_t width;
  int32_t height;
  int32_t threads;
  int32_t target_kbps;
  int32_t cpu_used; /* speed setting; the encoder uses 9 */
  int32_t tile_rows_log2;
  int32_t tile_columns_log2;
  int32_t superblock_size; /* 0: 64x64, 1: 128x128, 2: dynamic */
} pelm_aom_settings;

/* A zero-filled block the size of libaom's encoder configuration, or NULL. */
aom_codec_enc_cfg_t* pelm_aom_cfg_alloc(void);
void pelm_aom_cfg_free(aom_codec_enc_cfg_t* cfg);

/* Builds the configuration from libaom's real-time defaults, initialises
 * `ctx`, copies the configuration into `cfg_out` (when not NULL) for later
 * bitrate changes and applies the controls. Returns 0 or the first libaom
 * error; when a control fails the encoder is destroyed before returning. */
int pelm_aom_init_realtime_av1(aom_codec_ctx_t* ctx, const pelm_aom_settings* settings,
                               aom_codec_enc_cfg_t* cfg_out);

/* Sets the block's target bitrate and applies the whole configuration to the
 * running encoder. AOM_CODEC_INVALID_PARAM (8) when `cfg` is NULL. */
int pelm_aom_set_target_kbps(aom_codec_ctx_t* ctx, aom_codec_enc_cfg_t* cfg, uint32_t kbps);

#ifdef __cplusplus
}
#endif

#endif

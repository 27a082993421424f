// Native AV1 set-up over libaom: configuration and
// the 42 codec controls, always in the order below.
#include "native/src/encode/aom_setup.h"

#include <aom/aomcx.h>

#include <cstdlib>
#include <cstring>

// The control numbers this set-up was designed against; a libaom whose
// numbering differs must not build silently.
static_assert(AOME_SET_CPUUSED == 13 && AV1E_SET_ENABLE_CDEF == 58 &&
                  AV1E_SET_ENABLE_TPL_MODEL == 35 && AV1E_SET_DELTAQ_MODE == 107 &&
                  AV1E_SET_ENABLE_ORDER_HINT == 79 && AV1E_SET_AQ_MODE == 40 &&
                  AOME_SET_MAX_INTRA_BITRATE_PCT == 26 && AV1E_SET_COEFF_COST_UPD_FREQ == 126 &&
                  AV1E_SET_MODE_COST_UPD_FREQ == 127 && AV1E_SET_MV_COST_UPD_FREQ == 128 &&
                  AV1E_SET_TUNE_CONTENT == 43 && AV1E_SET_ENABLE_PALETTE == 104 &&
                  AV1E_SET_SUPERBLOCK_SIZE == 56 && AV1E_SET_TILE_ROWS == 34 &&
                  AV1E_SET_TILE_COLUMNS == 33 && AV1E_SET_ROW_MT == 32 &&
                  AV1E_SET_ENABLE_OBMC == 61 && AV1E_SET_NOISE_SENSITIVITY == 42 &&
                  AV1E_SET_ENABLE_WARPED_MOTION == 96 && AV1E_SET_ENABLE_GLOBAL_MOTION == 95 &&
                  AV1E_SET_ENABLE_REF_FRAME_MVS == 84 && AV1E_SET_ENABLE_CFL_INTRA == 101 &&
                  AV1E_SET_ENABLE_SMOOTH_INTRA == 99 && AV1E_SET_ENABLE_ANGLE_DELTA == 106 &&
                  AV1E_SET_ENABLE_FILTER_INTRA == 98 && AV1E_SET_INTRA_DEFAULT_TX_ONLY == 121 &&
                  AV1E_SET_DISABLE_TRELLIS_QUANT == 62 && AV1E_SET_ENABLE_DIST_WTD_COMP == 83 &&
                  AV1E_SET_ENABLE_DIFF_WTD_COMP == 92 && AV1E_SET_ENABLE_DUAL_FILTER == 86 &&
                  AV1E_SET_ENABLE_INTERINTRA_COMP == 90 && AV1E_SET_ENABLE_INTERINTRA_WEDGE == 94 &&
                  AV1E_SET_ENABLE_INTRA_EDGE_FILTER == 78 && AV1E_SET_ENABLE_INTRABC == 105 &&
                  AV1E_SET_ENABLE_MASKED_COMP == 88 && AV1E_SET_ENABLE_PAETH_INTRA == 100 &&
                  AV1E_SET_ENABLE_QM == 63 && AV1E_SET_ENABLE_RECT_PARTITIONS == 73 &&
                  AV1E_SET_ENABLE_RESTORATION == 59 && AV1E_SET_ENABLE_SMOOTH_INTERINTRA == 91 &&
                  AV1E_SET_ENABLE_TX64 == 80 && AV1E_SET_MAX_REFERENCE_FRAMES == 124,
              "libaom control numbers differ from the ones this set-up was written for");

namespace {

aom_codec_err_t apply_controls(aom_codec_ctx_t* ctx, const pelm_aom_settings& s) {
  aom_codec_err_t err = AOM_CODEC_OK;
#define PELM_AOM_CONTROL(id, value)          \
  do {                                       \
    err = aom_codec_control(ctx, id, value); \
    if (err != AOM_CODEC_OK) return err;     \
  } while (0)
  PELM_AOM_CONTROL(AOME_SET_CPUUSED, s.cpu_used);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_CDEF, 1);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_TPL_MODEL, 0u);
  PELM_AOM_CONTROL(AV1E_SET_DELTAQ_MODE, 0u);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_ORDER_HINT, 0);
  PELM_AOM_CONTROL(AV1E_SET_AQ_MODE, 3u);  // cyclic refresh
  PELM_AOM_CONTROL(AOME_SET_MAX_INTRA_BITRATE_PCT, 300u);
  PELM_AOM_CONTROL(AV1E_SET_COEFF_COST_UPD_FREQ, 3u);  // off
  PELM_AOM_CONTROL(AV1E_SET_MODE_COST_UPD_FREQ, 3u);   // off
  PELM_AOM_CONTROL(AV1E_SET_MV_COST_UPD_FREQ, 3u);     // off
  PELM_AOM_CONTROL(AV1E_SET_TUNE_CONTENT, AOM_CONTENT_SCREEN);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_PALETTE, 1);
  PELM_AOM_CONTROL(AV1E_SET_SUPERBLOCK_SIZE, static_cast<unsigned int>(s.superblock_size));
  PELM_AOM_CONTROL(AV1E_SET_TILE_ROWS, static_cast<unsigned int>(s.tile_rows_log2));
  PELM_AOM_CONTROL(AV1E_SET_TILE_COLUMNS, static_cast<unsigned int>(s.tile_columns_log2));
  PELM_AOM_CONTROL(AV1E_SET_ROW_MT, 1u);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_OBMC, 0);
  PELM_AOM_CONTROL(AV1E_SET_NOISE_SENSITIVITY, 0u);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_WARPED_MOTION, 0);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_GLOBAL_MOTION, 0);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_REF_FRAME_MVS, 0);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_CFL_INTRA, 0);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_SMOOTH_INTRA, 0);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_ANGLE_DELTA, 0);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_FILTER_INTRA, 0);
  PELM_AOM_CONTROL(AV1E_SET_INTRA_DEFAULT_TX_ONLY, 1);
  PELM_AOM_CONTROL(AV1E_SET_DISABLE_TRELLIS_QUANT, 1);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_DIST_WTD_COMP, 0);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_DIFF_WTD_COMP, 0);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_DUAL_FILTER, 0);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_INTERINTRA_COMP, 0);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_INTERINTRA_WEDGE, 0);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_INTRA_EDGE_FILTER, 0);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_INTRABC, 0);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_MASKED_COMP, 0);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_PAETH_INTRA, 0);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_QM, 0);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_RECT_PARTITIONS, 0);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_RESTORATION, 0);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_SMOOTH_INTERINTRA, 0);
  PELM_AOM_CONTROL(AV1E_SET_ENABLE_TX64, 0);
  PELM_AOM_CONTROL(AV1E_SET_MAX_REFERENCE_FRAMES, 3);
#undef PELM_AOM_CONTROL
  return err;
}

}  // namespace

extern "C" {

aom_codec_enc_cfg_t* pelm_aom_cfg_alloc(void) {
  return static_cast<aom_codec_enc_cfg_t*>(std::calloc(1, sizeof(aom_codec_enc_cfg_t)));
}

void pelm_aom_cfg_free(aom_codec_enc_cfg_t* cfg) { std::free(cfg); }

int pelm_aom_init_realtime_av1(aom_codec_ctx_t* ctx, const pelm_aom_settings* settings,
                               aom_codec_enc_cfg_t* cfg_out) {
  if (ctx == nullptr || settings == nullptr || settings->width < 1 || settings->height < 1 ||
      settings->threads < 1 || settings->target_kbps < 1) {
    return AOM_CODEC_INVALID_PARAM;
  }
  const pelm_aom_settings& s = *settings;
  aom_codec_iface_t* iface = aom_codec_av1_cx();
  aom_codec_enc_cfg_t cfg;
  std::memset(&cfg, 0, sizeof cfg);
  aom_codec_err_t err = aom_codec_enc_config_default(iface, &cfg, AOM_USAGE_REALTIME);
  if (err != AOM_CODEC_OK) return err;

  cfg.g_usage = AOM_USAGE_REALTIME;
  cfg.g_threads = static_cast<unsigned int>(s.threads);
  cfg.g_w = static_cast<unsigned int>(s.width);
  cfg.g_h = static_cast<unsigned int>(s.height);
  cfg.g_input_bit_depth = 8;
  cfg.g_timebase.num = 1;
  cfg.g_timebase.den = 90000;
  cfg.g_error_resilient = 0;
  cfg.g_pass = AOM_RC_ONE_PASS;
  cfg.g_lag_in_frames = 0;
  cfg.rc_end_usage = AOM_CBR;
  cfg.rc_target_bitrate = static_cast<unsigned int>(s.target_kbps);
  cfg.rc_undershoot_pct = 50;
  cfg.rc_overshoot_pct = 50;
  cfg.rc_buf_sz = 1000;
  cfg.rc_buf_initial_sz = 600;
  cfg.rc_buf_optimal_sz = 600;
  cfg.kf_mode = AOM_KF_DISABLED;  // key frames only when asked for

  err = aom_codec_enc_init(ctx, iface, &cfg, 0);
  if (err != AOM_CODEC_OK) return err;
  if (cfg_out != nullptr) std::memcpy(cfg_out, &cfg, sizeof cfg);
  err = apply_controls(ctx, s);
  if (err != AOM_CODEC_OK) {
    aom_codec_destroy(ctx);
    return err;
  }
  return AOM_CODEC_OK;
}

int pelm_aom_set_target_kbps(aom_codec_ctx_t* ctx, aom_codec_enc_cfg_t* cfg, uint32_t kbps) {
  if (cfg == nullptr || ctx == nullptr) return AOM_CODEC_INVALID_PARAM;
  cfg->rc_target_bitrate = kbps;
  return aom_codec_enc_config_set(ctx, cfg);
}

}  // extern "C"

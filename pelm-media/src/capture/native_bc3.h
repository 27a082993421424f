/* BC3 (DXT5) compression of cursor images, a flat function of the native
 * capture interface (conventions in native/src/capture/pelm_capture.h). */
#ifndef PELM_MEDIA_CAPTURE_NATIVE_BC3_H_
#define PELM_MEDIA_CAPTURE_NATIVE_BC3_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef PELM_EXPORT
#define PELM_EXPORT __attribute__((visibility("default")))
#endif

/* Compresses BGRA rows of width x 4 bytes in 4 x 4 blocks, row of blocks by
 * row of blocks, 16 bytes each; pixels outside the image count as
 * transparent black. 0 done (the block counts written); 1 when a pointer is
 * NULL, width or height is not positive, or the output holds fewer than
 * ceil(width/4) x ceil(height/4) x 16 bytes. */
PELM_EXPORT int32_t pelm_bc3_compress_cursor(const uint8_t* bgra, int32_t width, int32_t height,
                                             uint8_t* out, uint64_t out_size, uint32_t* blocks_x,
                                             uint32_t* blocks_y);

#ifdef __cplusplus
}
#endif

#endif

// The agent sends video and decodes none, but the WebRTC archive keeps its
// ffmpeg-based H.264 decoder in the same object as the H.264 encoder that the
// video track uses, so linking the encoder links the decoder's calls into
// ffmpeg too. Left to the system's libavcodec, they would load it, and with
// it some fifty codec and image libraries (among them a second, older
// libaom), into every session's agent, for a decoder that the agent's codec
// factories never create.
//
// So the module answers those calls itself: each one fails as ffmpeg does
// when it has no decoder or no memory, and a decoder that were created all
// the same would fail to start rather than run. The definitions are hidden,
// like everything in the module, so they bind only the module's own calls.
#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {

struct AVBufferRef;
struct AVCodec;
struct AVCodecContext;
struct AVDictionary;
struct AVFrame;
struct AVPacket;

AVBufferRef* av_buffer_create(std::uint8_t*, std::size_t, void (*)(void*, std::uint8_t*), void*,
                              int) {
  return nullptr;
}
void* av_buffer_get_opaque(const AVBufferRef*) { return nullptr; }

AVFrame* av_frame_alloc() { return nullptr; }
void av_frame_free(AVFrame** frame) {
  if (frame != nullptr) *frame = nullptr;
}
void av_frame_unref(AVFrame*) {}

int av_image_check_size(unsigned int, unsigned int, int, void*) { return -EINVAL; }

AVPacket* av_packet_alloc() { return nullptr; }
void av_packet_free(AVPacket** packet) {
  if (packet != nullptr) *packet = nullptr;
}

const AVCodec* avcodec_find_decoder(int) { return nullptr; }
AVCodecContext* avcodec_alloc_context3(const AVCodec*) { return nullptr; }
void avcodec_free_context(AVCodecContext** context) {
  if (context != nullptr) *context = nullptr;
}
int avcodec_open2(AVCodecContext*, const AVCodec*, AVDictionary**) { return -ENOSYS; }
void avcodec_align_dimensions(AVCodecContext*, int*, int*) {}
int avcodec_send_packet(AVCodecContext*, const AVPacket*) { return -ENOSYS; }
int avcodec_receive_frame(AVCodecContext*, AVFrame*) { return -ENOSYS; }

}  // extern "C"

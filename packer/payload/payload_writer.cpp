#include "packer/payload/payload_writer.h"

// ZSTD_getCParams: the level's own window, so the cap is applied only where it lowers it.
// ZSTD_getFrameProgression: how far the worker threads have got, for the progress bar.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <functional>
#include <memory>

#include "common/sha256.h"
#include "packer/base/file_io.h"
#include "packer/base/pack_error.h"
#include "payload/payload_format.h"

namespace ombrix {

namespace {

constexpr std::size_t read_chunk = 1 << 20;

void check(std::size_t result, const char *what) {
  if (ZSTD_isError(result)) throw PackError(std::string(what) + ": " + ZSTD_getErrorName(result));
}

void put_u64_le(unsigned char *out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Feeds bytes to one zstd frame and writes what comes out, counting the frame's length.
class FrameWriter {
 public:
  FrameWriter(std::ostream &out, const PayloadOptions &options, std::uint64_t content_size)
      : out_(out),
        context_(ZSTD_createCCtx(), ZSTD_freeCCtx),
        buffer_(ZSTD_CStreamOutSize()),
        max_frame_size_(options.max_block_size) {
    if (!context_) throw PackError("out of memory for the compressor");
    ZSTD_CCtx *c = context_.get();
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, options.level), "compression level");
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1), "content checksum");
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1), "content size");
    const ZSTD_compressionParameters params = ZSTD_getCParams(options.level, content_size, 0);
    if (params.windowLog > static_cast<unsigned>(PAYLOAD_WINDOW_LOG_MAX)) {
      check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, PAYLOAD_WINDOW_LOG_MAX), "window size");
    }
    if (options.workers > 0) {
      check(ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, options.workers),
            "worker threads (is libzstd built with multithreading?)");
      // zstd's own job size: each job first loads a window's worth of overlap, so smaller
      // jobs cost more time than the second core wins back (measured: 8 MiB jobs at level 19
      // took 34 s where the default took 27 to 30 s for 55 MB).
    }
    check(ZSTD_CCtx_setPledgedSrcSize(c, content_size), "content size");
  }

  // Called after every compressor call with the number of input bytes compressed so far.
  std::function<void(std::uint64_t)> on_progress;

  void feed(const void *data, std::size_t size) {
    ZSTD_inBuffer input{data, size, 0};
    while (input.pos < input.size) drain(ZSTD_e_continue, input);
  }

  void finish() {
    ZSTD_inBuffer input{nullptr, 0, 0};
    while (drain(ZSTD_e_end, input) != 0) {
    }
  }

  std::uint64_t frame_size() const { return frame_size_; }

 private:
  std::size_t drain(ZSTD_EndDirective mode, ZSTD_inBuffer &input) {
    ZSTD_outBuffer output{buffer_.data(), buffer_.size(), 0};
    const std::size_t remaining = ZSTD_compressStream2(context_.get(), &output, &input, mode);
    check(remaining, "compression failed");
    if (output.pos) {
      out_.write(reinterpret_cast<const char *>(buffer_.data()), static_cast<std::streamsize>(output.pos));
      if (!out_) throw PackError("cannot write the payload");
      frame_size_ += output.pos;
      // Header and trailer included: stop as soon as the block can no longer fit.
      if (frame_size_ + PAYLOAD_FRAME_OVERHEAD > max_frame_size_) {
        throw PackError("the payload passed " + std::to_string(max_frame_size_) +
                        " bytes, the most an exe can carry; packing stopped");
      }
    }
    // With worker threads the input is taken in at once and compressed later, mostly
    // while the frame is finished: progress follows what the workers have consumed.
    if (on_progress) on_progress(ZSTD_getFrameProgression(context_.get()).consumed);
    return remaining;
  }

  std::ostream &out_;
  std::unique_ptr<ZSTD_CCtx, std::size_t (*)(ZSTD_CCtx *)> context_;
  std::vector<unsigned char> buffer_;
  std::uint64_t frame_size_ = 0;
  std::uint64_t max_frame_size_;
};

// Extensions of files that Windows or an interpreter loads as code, checked by digest even in
// the light cache check. A file that starts like a PE image counts whatever its name.
bool has_code_extension(const std::u16string &name) {
  static const char *const extensions[] = {".dll", ".exe", ".pyd", ".sys", ".ocx", ".cpl", ".drv",
                                           ".scr", ".com", ".efi", ".mui", ".node", ".so"};
  std::string lower;
  const std::size_t dot = name.find_last_of(u'.');
  if (dot == std::u16string::npos) return false;
  for (std::size_t i = dot; i < name.size(); ++i) {
    const char16_t unit = name[i];
    if (unit > 0x7F) return false;
    lower.push_back(static_cast<char>(unit >= u'A' && unit <= u'Z' ? unit + 32 : unit));
  }
  for (const char *extension : extensions) {
    if (lower == extension) return true;
  }
  return false;
}

void feed_name(FrameWriter &frame, const std::u16string &name) {
  std::vector<unsigned char> bytes;
  bytes.reserve(2 * (name.size() + 1));
  for (char16_t unit : name) {
    bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
    bytes.push_back(static_cast<unsigned char>(unit >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  frame.feed(bytes.data(), bytes.size());
}

}  // namespace

std::uint64_t entry_stream_size(const std::vector<AppFile> &files) {
  std::uint64_t size = 2;  // end marker
  for (const AppFile &f : files) size += 2 * (f.name.size() + 1) + ENTRY_SIZE_FIELD_BYTES + f.size;
  return size;
}

PayloadStats write_payload(const std::vector<AppFile> &files, std::ostream &out,
                           const PayloadOptions &options) {
  PayloadStats stats;
  stats.stream_size = entry_stream_size(files);

  // Where each file's content ends in the entry stream, to count files compressed.
  std::vector<std::uint64_t> file_ends;
  std::uint64_t offset = 0;
  for (const AppFile &f : files) {
    offset += 2 * (f.name.size() + 1) + ENTRY_SIZE_FIELD_BYTES + f.size;
    file_ends.push_back(offset);
  }
  PackProgress progress;
  progress.files_total = files.size();
  progress.bytes_total = stats.stream_size;

  out.write(reinterpret_cast<const char *>(PAYLOAD_MAGIC), PAYLOAD_HEADER_SIZE);
  if (!out) throw PackError("cannot write the payload");
  FrameWriter frame(out, options, stats.stream_size);
  if (options.progress) {
    frame.on_progress = [&](std::uint64_t consumed) {
      if (consumed == progress.bytes_done && consumed != 0) return;
      progress.bytes_done = consumed;
      while (progress.files_done < file_ends.size() && file_ends[progress.files_done] <= consumed) {
        ++progress.files_done;
      }
      options.progress(progress);
    };
  }
  std::vector<char> chunk(read_chunk);
  for (const AppFile &f : files) {
    feed_name(frame, f.name);
    unsigned char size[ENTRY_SIZE_FIELD_BYTES];
    put_u64_le(size, f.size);
    frame.feed(size, sizeof size);

    InputFile in;
    std::string why;
    if (!in.open(f.source, why)) throw PackError("'" + f.display + "' " + why);
    if (in.identity().volume != f.identity.volume || in.identity().file != f.identity.file) {
      throw PackError("'" + f.display + "' was replaced after it was checked");
    }
    if (in.identity().size != f.size) throw PackError("'" + f.display + "' changed size after it was checked");
    Sha256 sha;
    sha256_begin(&sha);
    FileCheck check;
    check.code = has_code_extension(f.name);
    bool first_chunk = true;
    std::uint64_t left = f.size;
    while (left > 0) {
      const std::size_t want = left < chunk.size() ? static_cast<std::size_t>(left) : chunk.size();
      const long long got = in.read(chunk.data(), want);
      if (got < 0) throw PackError("'" + f.display + "' cannot be read");
      if (got == 0) {
        throw PackError("'" + f.display + "' became shorter while it was being packed");
      }
      if (first_chunk && got >= 2 && chunk[0] == 'M' && chunk[1] == 'Z') check.code = true;
      first_chunk = false;
      sha256_add(&sha, chunk.data(), static_cast<std::size_t>(got));
      frame.feed(chunk.data(), static_cast<std::size_t>(got));
      left -= static_cast<std::uint64_t>(got);
    }
    sha256_end(&sha, check.sha256.data());
    stats.checks.push_back(check);
    char probe;
    if (in.read(&probe, 1) != 0) {
      throw PackError("'" + f.display + "' grew while it was being packed");
    }
  }
  frame.feed(ENTRY_END_MARKER, sizeof ENTRY_END_MARKER);
  frame.finish();

  unsigned char trailer[PAYLOAD_TRAILER_SIZE] = {};
  stats.block_size = frame.frame_size() + PAYLOAD_FRAME_OVERHEAD;
  put_u64_le(trailer + PAYLOAD_TRAILER_ZERO_BYTES, stats.block_size - 8);
  out.write(reinterpret_cast<const char *>(trailer), sizeof trailer);
  out.flush();
  if (!out) throw PackError("cannot write the payload");
  return stats;
}

}  // namespace ombrix

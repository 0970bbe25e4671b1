// Pure helpers of the job setup.
#include "JobSetup.h"

#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace quor {

// Answers the questions the job setup has about names, paths, time and pixel formats. Each
// function works from its arguments and, where needed, the file system, the clock or FFmpeg's own
// tables; none keeps state between calls, so they can be called in any order.
bool make_output_names(const std::string& outputPath, std::string& name0, std::string& name1)
{
    const auto dot = outputPath.rfind('.');
    if (dot == std::string::npos) {
        return false;
    }
    // "out/film.mp4" gives "out/film_0.mp4" and "out/film_1.mp4"; the extension keeps its dot.
    const std::string base = outputPath.substr(0, dot);
    const std::string extension = outputPath.substr(dot);
    name0 = base + "_0" + extension;
    name1 = base + "_1" + extension;
    return true;
}

// Device and inode see through hard links and symbolic links, which no comparison of names could
// do. They need both files to exist, so an output that has not been created yet is compared by
// path.
bool is_same_file(const std::string& a, const std::string& b)
{
    struct stat statA {};
    struct stat statB {};
    if (stat(a.c_str(), &statA) == 0 && stat(b.c_str(), &statB) == 0) {
        return statA.st_dev == statB.st_dev && statA.st_ino == statB.st_ino;
    }
    std::error_code error;
    const auto normalA = std::filesystem::weakly_canonical(std::filesystem::absolute(a, error), error);
    const auto normalB = std::filesystem::weakly_canonical(std::filesystem::absolute(b, error), error);
    if (error) {
        return std::filesystem::absolute(a).lexically_normal() ==
               std::filesystem::absolute(b).lexically_normal();
    }
    return normalA == normalB;
}

void make_creation_time(char* buffer, size_t size)
{
    // The text takes 27 characters in the C locale (10 for the date, 1 for the T, 8 for the time,
    // 8 for the fraction and Z), 28 with its terminator.
    if (buffer == nullptr || size < 30) {
        return;
    }
    std::memset(buffer, 0, size);
    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    strftime(buffer, size, "%Y-%m-%dT%X.000000Z", &utc);
}

int find_profile_value(const AVClass* privClass, const char* name, uint64_t* value)
{
    if (privClass == nullptr || name == nullptr) {
        return -1;
    }
    // av_opt_next walks an object whose first member points at its class.
    const AVClass* const* object = &privClass;
    for (const AVOption* opt = av_opt_next(object, nullptr); opt != nullptr; opt = av_opt_next(object, opt)) {
        // The unit is compared as well as the name, because another option of the encoder may have
        // a constant of the same name. Without a match `value` stays untouched.
        if (opt->type == AV_OPT_TYPE_CONST && opt->unit != nullptr &&
            std::strcmp(opt->unit, "profile") == 0 && std::strcmp(opt->name, name) == 0) {
            *value = static_cast<uint64_t>(opt->default_val.i64);
            return 0;
        }
    }
    return -1;
}

bool is_supported_layout(AVPixelFormat format)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (desc == nullptr) {
        return false;
    }
    constexpr uint64_t kRefused = AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                                  AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_ALPHA |
                                  AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BAYER;
    if ((desc->flags & kRefused) != 0 || !(desc->flags & AV_PIX_FMT_FLAG_PLANAR) ||
        desc->nb_components != 3) {
        return false;
    }
    // A shift means the samples do not sit in the low bits of their words: P010 keeps its 10 bits
    // in the upper part of 16 and is refused here.
    const AVComponentDescriptor& luma = desc->comp[0];
    if (luma.plane != 0 || luma.offset != 0 || luma.shift != 0) {
        return false;
    }
    if (luma.depth == 8) {
        return luma.step == 1;
    }
    // Deeper samples in 16-bit little-endian words (BE is refused above),
    // with 4:2:0 or 4:2:2 chroma: what x264 and x265 re-encode at that depth.
    return (luma.depth == 10 || luma.depth == 12) && luma.step == 2 && desc->log2_chroma_w == 1;
}

bool encoder_takes(AVCodecID codec, AVPixelFormat format)
{
    const AVCodec* encoder = avcodec_find_encoder(codec);
    if (encoder == nullptr || encoder->pix_fmts == nullptr) {
        return false;
    }
    // FFmpeg ends the list with AV_PIX_FMT_NONE.
    for (const AVPixelFormat* f = encoder->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == format) {
            return true;
        }
    }
    return false;
}

int luma_bit_depth(AVPixelFormat format)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    return desc != nullptr ? desc->comp[0].depth : 0;
}

}  // namespace quor

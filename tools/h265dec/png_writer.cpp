// PNG: each written picture as an 8-bit RGB image, converted with the
// matrix and range its record gives (BT.709 when the stream says so, BT.601
// otherwise, as players assume), chroma repeated over its 2x2 block. A name
// without a number holds one picture; with one (%d, %03d) each picture's
// display index plus the start number fills it in.
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "numbered_name.h"
#include "output_writer.h"

namespace h265dec {
namespace host {
namespace {

// Y'CbCr to R'G'B' in 16.16 fixed point.
struct Matrix {
    int32_t yScale, yOffset, cScale;
    int32_t rCr, gCb, gCr, bCb;
};

Matrix MatrixFor(const PictureInfo* info) {
    const bool bt709 = info != nullptr && info->matrixCoefficients == 1;
    const bool full = info != nullptr && info->colourRange == H265DEC_RANGE_FULL;
    // Kr, Kb of each matrix; the chroma factors follow from them.
    const double kr = bt709 ? 0.2126 : 0.299;
    const double kb = bt709 ? 0.0722 : 0.114;
    const double kg = 1.0 - kr - kb;
    const double yScale = full ? 1.0 : 255.0 / 219.0;
    const double cScale = full ? 1.0 : 255.0 / 224.0;
    auto fixed = [](double v) { return static_cast<int32_t>(v * 65536.0 + (v < 0 ? -0.5 : 0.5)); };
    Matrix m;
    m.yScale = fixed(yScale);
    m.yOffset = full ? 0 : 16;
    m.cScale = fixed(cScale);
    m.rCr = fixed(2.0 * (1.0 - kr));
    m.bCb = fixed(2.0 * (1.0 - kb));
    m.gCb = fixed(-2.0 * (1.0 - kb) * kb / kg);
    m.gCr = fixed(-2.0 * (1.0 - kr) * kr / kg);
    return m;
}

uint8_t Clip(int64_t v) { return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255)); }

void ToRgb(const Picture& p, const Matrix& m, std::vector<uint8_t>* rgb) {
    const int cw = p.width / 2;
    const int ch = p.height / 2;
    rgb->resize(static_cast<size_t>(p.width) * static_cast<size_t>(p.height) * 3);
    uint8_t* out = rgb->data();
    for (int y = 0; y < p.height; ++y) {
        const int cy = std::min(y / 2, ch - 1);
        for (int x = 0; x < p.width; ++x) {
            const int cx = std::min(x / 2, cw - 1);
            const int64_t luma =
                int64_t{m.yScale} * (p.y[static_cast<size_t>(y) * p.width + x] - m.yOffset);
            int64_t cb = 0;
            int64_t cr = 0;
            if (cw > 0 && ch > 0) {
                const size_t at = static_cast<size_t>(cy) * cw + cx;
                cb = (int64_t{m.cScale} * (p.u[at] - 128)) >> 16;
                cr = (int64_t{m.cScale} * (p.v[at] - 128)) >> 16;
            }
            *out++ = Clip((luma + m.rCr * cr + 32768) >> 16);
            *out++ = Clip((luma + m.gCb * cb + m.gCr * cr + 32768) >> 16);
            *out++ = Clip((luma + m.bCb * cb + 32768) >> 16);
        }
    }
}

class PngWriter : public PictureWriter {
public:
    explicit PngWriter(const OutputTarget& target)
        : given_(target.path), startNumber_(target.startNumber) {
        // The options have read the name already.
        std::string error;
        name_.Parse(given_, &error);
    }

    Status Write(const Picture& p) override {
        if (!name_.numbered() && written_ > 0) {
            error_ = given_ + " holds one picture: write more with a number (%d, %03d) in the "
                     "name, or fewer with --frames 1 (and --skip N)";
            return Status::kUnsupported;
        }
        const std::string name = name_.For(startNumber_ + p.index);
        ToRgb(p, MatrixFor(p.info), &rgb_);
        if (!Save(name, p.width, p.height)) return Status::kIoError;
        ++written_;
        return Status::kOk;
    }

    Status Finish() override { return Status::kOk; }

private:
    bool Save(const std::string& name, int width, int height) {
        std::FILE* f = std::fopen(name.c_str(), "wb");
        if (f == nullptr) {
            error_ = "cannot create " + name + ": " + std::strerror(errno);
            return false;
        }
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
        bool ok = png != nullptr && info != nullptr;
        // libpng reports an error by jumping back here.
        if (ok && setjmp(png_jmpbuf(png)) == 0) {
            png_init_io(png, f);
            png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                         8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                         PNG_FILTER_TYPE_DEFAULT);
            png_write_info(png, info);
            for (int y = 0; y < height; ++y)
                png_write_row(png, rgb_.data() + static_cast<size_t>(y) * width * 3);
            png_write_end(png, info);
        } else {
            ok = false;
        }
        png_destroy_write_struct(png != nullptr ? &png : nullptr, info != nullptr ? &info : nullptr);
        if (std::fclose(f) != 0 || !ok) {
            error_ = "cannot write " + name + ": " + (errno != 0 ? std::strerror(errno) : "error");
            return false;
        }
        return true;
    }

    std::string given_;
    NumberedName name_;
    uint64_t startNumber_;
    uint64_t written_ = 0;
    std::vector<uint8_t> rgb_;
};

}  // namespace

std::unique_ptr<PictureWriter> MakePngWriter(const OutputTarget& target) {
    return std::make_unique<PngWriter>(target);
}

}  // namespace host
}  // namespace h265dec

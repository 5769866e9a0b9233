/*
 * Unpacks one named file from a gzip-compressed tar archive, and builds such an archive around a
 * single file. Both directions work wholly in memory. When reading, the archive is inflated under
 * an output limit first, then walked one header at a time: a header's checksum must hold before
 * its size is used, and the size must fit the remaining data before the content is returned or
 * stepped over. Writing lays out a header with the same offsets, sums it last, and compresses the
 * result in one call.
 */
#include "update/archive.h"

#include <zlib.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace ambrel::update {

namespace {

constexpr std::size_t kBlock = 512;

/// Inflates a gzip stream, refusing more than `limit` bytes of output (a small archive
/// must not expand without bound).
Result<std::string> gunzip(std::string_view in, std::size_t limit) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect the gzip wrapper, so a bare zlib stream is
    // refused as damaged.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return err_text("the update package could not be unpacked");
    std::string out;
    std::array<char, 64 * 1024> buf{};
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(buf.data());
        zs.avail_out = static_cast<uInt>(buf.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        // Z_BUF_ERROR lands here too: empty input lets inflate make no progress and is reported as
        // damaged.
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            return err_text("the update package is damaged");
        }
        out.append(buf.data(), buf.size() - zs.avail_out);
        // Checked after every chunk, so the output passes the limit by at most one 64 KiB buffer
        // before it is refused.
        if (out.size() > limit) {
            inflateEnd(&zs);
            return err_text("the update package is larger than allowed");
        }
        // Used-up input alone proves nothing, since a full buffer may leave output pending inside
        // zlib. Only input used up with buffer room to spare means a truncated stream.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
            inflateEnd(&zs);
            return err_text("the update package is damaged");  // ended before the stream did
        }
    }
    inflateEnd(&zs);
    return out;
}

// A tar text field ends at its first NUL, or fills its whole width without one, as a name of
// exactly 100 bytes does.
std::string_view field(std::string_view header, std::size_t at, std::size_t len) {
    std::string_view f = header.substr(at, len);
    if (const auto nul = f.find('\0'); nul != std::string_view::npos) f = f.substr(0, nul);
    return f;
}

// Skips leading spaces and NULs and stops at the first one after a digit: "0000644" followed by
// NUL gives 420. A blank field fails, as does any other character, which also rules out sizes in
// GNU's binary form. The bound is tested before multiplying, so the value cannot wrap.
bool octal(std::string_view f, std::uint64_t& out) {
    out = 0;
    bool any = false;
    for (char c : f) {
        if (c == ' ' || c == '\0') {
            if (any) break;
            continue;
        }
        if (c < '0' || c > '7' || out > (UINT64_MAX >> 3)) return false;
        out = out * 8 + static_cast<std::uint64_t>(c - '0');
        any = true;
    }
    return any;
}

// The sum covers the whole header with its own eight bytes counted as spaces. Bytes are added as
// unsigned, because a signed char would make non-ASCII names lower the sum.
bool checksum_ok(std::string_view header) {
    std::uint64_t stored = 0;
    if (!octal(header.substr(148, 8), stored)) return false;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
    return sum == stored;
}

}  // namespace

Result<std::string> extract_file(std::string_view archive, std::string_view name, std::size_t max_size) {
    // The tar stream may hold a little more than the file itself: headers and padding.
    AMBREL_TRY_ASSIGN(const std::string tar, gunzip(archive, max_size + 64 * kBlock));
    // Archives packed from a directory often store names with a leading "./", so both spellings
    // are accepted.
    const std::string dotted = fmt::format("./{}", name);
    std::size_t at = 0;
    while (at + kBlock <= tar.size()) {
        const std::string_view header = std::string_view(tar).substr(at, kBlock);
        if (header.find_first_not_of('\0') == std::string_view::npos) break;  // end of archive
        if (!checksum_ok(header)) return err_text("the update package is damaged");
        std::uint64_t size = 0;
        if (!octal(header.substr(124, 12), size)) return err_text("the update package is damaged");
        std::string entry(field(header, 0, 100));
        // POSIX ustar keeps a name prefix; the GNU form ("ustar  ") uses that room otherwise.
        if (header.substr(257, 6) == std::string_view("ustar\0", 6)) {
            const std::string_view prefix = field(header, 345, 155);
            if (!prefix.empty()) entry = fmt::format("{}/{}", prefix, entry);
        }
        const char type = header[156];
        at += kBlock;
        // Comparing with what is left, instead of adding size to the position, keeps a huge size
        // from wrapping around. It also guarantees that the skip below stays in range.
        if (size > tar.size() - at) return err_text("the update package is damaged");
        // A NUL type is the older mark for a regular file. Directories, links and extension
        // records are stepped over with their content, and the first match wins.
        if ((type == '0' || type == '\0') && (entry == name || entry == dotted)) {
            // Still needed after the inflate limit, whose 32 KiB of slack would let a file
            // slightly over max_size through.
            if (size > max_size) return err_text("the update package is larger than allowed");
            return tar.substr(at, size);
        }
        // Content is padded to whole blocks: 700 bytes advance by 1024, 512 by 512, and an empty
        // file by nothing.
        at += (size + kBlock - 1) / kBlock * kBlock;
    }
    return err(R"(the update package holds no file "{}")", name);
}

Result<std::string> make_single_file_archive(std::string_view name, std::string_view content) {
    // Staying below 100 leaves at least one NUL after the name.
    if (name.size() >= 100) return err_text("the file name is too long for the package");
    std::string tar(kBlock, '\0');
    std::memcpy(tar.data(), name.data(), name.size());
    // Copies no terminator; the zero-filled block supplies it, so each text must be shorter than
    // its field.
    const auto put = [&](std::size_t at, const std::string& text) { std::memcpy(tar.data() + at, text.data(), text.size()); };
    put(100, "0000755");
    put(108, "0000000");
    put(116, "0000000");
    // Eleven octal digits and the remaining NUL fill the field: 1000 bytes become "00000001750".
    put(124, fmt::format("{:011o}", content.size()));
    put(136, fmt::format("{:011o}", 0));
    tar[156] = '0';
    put(257, "ustar");
    put(263, "00");
    // Must follow every other header field, since a later change would make checksum_ok reject the
    // block.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(tar[i]);
    put(148, fmt::format("{:06o}", sum));
    tar[154] = '\0';
    tar[155] = ' ';
    tar.append(content);
    // The outer remainder turns a full block of padding into none: 700 bytes get 324 zeros, 512
    // get none.
    tar.append((kBlock - content.size() % kBlock) % kBlock, '\0');
    tar.append(2 * kBlock, '\0');

    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return err_text("the update package could not be packed");
    }
    // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH can
    // complete the stream; the string is then cut to the bytes written.
    std::string out(deflateBound(&zs, static_cast<uLong>(tar.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(tar.data());
    zs.avail_in = static_cast<uInt>(tar.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return err_text("the update package could not be packed");
    return out;
}

}  // namespace ambrel::update

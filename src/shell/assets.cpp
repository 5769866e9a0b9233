/*
 * Turns a request path into a stored page file, unpacked and labelled with its type and script
 * hashes. A request enters through serve, which picks a table entry by way of resolve and find,
 * expands it with decompress, then derives type and hashes from the key that was found. Policy
 * text and version numbers are handled by free functions that share no state with the table.
 */
#include <brotli/decode.h>
#include <charconv>

#include "shell/context.h"

namespace ambrel::shell {

std::string SemVer::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

Result<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    std::string_view rest = text;
    for (int i = 0; i < 3; ++i) {
        const auto end = i < 2 ? rest.find('.') : rest.size();
        if (end == std::string_view::npos) return err("invalid version {}", text);
        const auto part = rest.substr(0, end);
        // No leading zeros, digits only: the strict form of a version number.
        if (part.empty() || (part.size() > 1 && part[0] == '0')) return err("invalid version {}", text);
        // An unsigned from_chars accepts no sign or space and reports a value beyond 64 bits
        // through ec; comparing p with the end rejects trailing characters such as "3-rc".
        const auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
        if (ec != std::errc() || p != part.data() + part.size()) return err("invalid version {}", text);
        rest = i < 2 ? rest.substr(end + 1) : std::string_view();
    }
    return v;
}

Result<std::string> decompress(const EmbeddedFile& file) {
    std::string out(file.plain_size, '\0');
    std::size_t size = out.size();
    // size goes in as the buffer's capacity and comes back as the bytes written, so a stream
    // shorter than plain_size is caught too.
    const auto r = BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &size,
                                           reinterpret_cast<std::uint8_t*>(out.data()));
    if (r != BROTLI_DECODER_RESULT_SUCCESS || size != file.plain_size)
        return err("embedded file {} is damaged", file.key);
    return out;
}

namespace {

std::string mime_of(std::string_view key) {
    // Matching is case-sensitive: "/logo.PNG" falls through to the generic type.
    const auto dot = key.rfind('.');
    const auto ext = dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
    if (ext == "html" || ext == "htm") return "text/html";
    if (ext == "css") return "text/css";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "json") return "application/json";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "ico") return "image/x-icon";
    if (ext == "woff2") return "font/woff2";
    return "application/octet-stream";
}

}  // namespace

EmbeddedAssets::EmbeddedAssets(std::span<const EmbeddedFile> files, std::vector<std::string> global_hashes,
                               std::map<std::string, std::vector<std::string>> page_hashes)
    : global_hashes_(std::move(global_hashes)), page_hashes_(std::move(page_hashes)) {
    // The index keeps views and pointers into the caller's table, which must outlive this object.
    // For a duplicate key, emplace keeps the first entry.
    for (const auto& f : files) index_.emplace(f.key, &f);
}

const EmbeddedFile* EmbeddedAssets::find(std::string_view key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : it->second;
}

const EmbeddedFile* EmbeddedAssets::resolve(std::string_view path) const {
    // Built in one go: g++ 12 warns falsely (-Wrestrict) on inserting at the front.
    const std::string key = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
    if (const EmbeddedFile* f = find(key)) return f;
    // "settings" tries "/settings", "/settings.html", "/settings/index.html", then "/index.html".
    for (const std::string& candidate : {key + ".html", key + "/index.html", std::string("/index.html")})
        if (const EmbeddedFile* f = find(candidate)) return f;
    return nullptr;
}

Result<Asset> EmbeddedAssets::serve(std::string_view path) const {
    const EmbeddedFile* file = resolve(path);
    if (!file) return err("no embedded file for {}", path);
    AMBREL_TRY_ASSIGN(std::string bytes, decompress(*file));
    Asset a{std::string(file->key), std::move(bytes), mime_of(file->key), {}};
    // Looked up by the found key, so a path that fell back to "/index.html" gets that page's
    // hashes.
    if (a.mime_type == "text/html")
        if (const auto it = page_hashes_.find(a.key); it != page_hashes_.end()) a.csp_hashes = it->second;
    return a;
}

std::string content_security_policy(const std::vector<CspDirective>& csp, const std::vector<std::string>& hashes) {
    std::string out;
    for (const auto& d : csp) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) out += " " + s;
        // Without a script-src directive the hashes appear nowhere in the policy.
        if (d.name == "script-src")
            for (const auto& h : hashes) out += " " + h;
    }
    return out;
}

}  // namespace ambrel::shell

#pragma once
// Small file helpers with the system's error descriptions.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.h"

namespace ambrel::fsx {

enum class ReadStage { Open, Read };

/// The whole content of a file; the error is the system's description alone, and
/// `failed_at` (when given) tells a failure to open from a failure to read.
Result<std::string> read_file(const std::filesystem::path& p, ReadStage* failed_at = nullptr);

/// Creates or truncates `p`, writes `content` and flushes it to the disk before
/// closing, so that a rename that follows never publishes bytes a power cut could lose.
Status write_file_synced(const std::filesystem::path& p, std::string_view content);

/// Flushes a directory's entries (a rename inside it) to the disk; failures are ignored.
void sync_directory(const std::filesystem::path& dir);

/// Writes `content` so that `p` holds either its old content or all of the new one,
/// even across a crash or power loss: the bytes go to a temporary file beside `p`
/// (".NAME.tmp-PID-N" with NAME cut to 64 bytes, so that it fits wherever `p` fits and
/// listings by extension never take it; never shared with another writer), are flushed
/// to the disk, and the file is renamed over `p`. The error is the system's description.
/// An executable file (a program the updater installs) may be run by everyone.
enum class FileKind { Regular, Executable };
Status write_file_atomic(const std::filesystem::path& p, std::string_view content,
                         FileKind kind = FileKind::Regular);

enum class AppendStage { Open, Write };

/// Appends `content` to `p` (created when missing) through a descriptor opened for
/// appending and closed before the call returns, in one write: entries of other
/// processes appending to the same file never fall inside it. Callers in one process
/// still serialise their appends when the order of whole entries matters. The error is
/// the system's description alone; `failed_at` (when given) tells a failure to open
/// from a failure to write.
Status append_file(const std::filesystem::path& p, std::string_view content, AppendStage* failed_at = nullptr);

enum class ReplaceStage { Write, Rename };

/// Replaces `target` through a temporary file of the caller's choosing in the same
/// directory: `tmp` is created or truncated, `content` written and flushed to the disk,
/// then `tmp` is renamed over `target` and the directory's entries are flushed too.
/// The error is the system's description alone; `failed_at` (when given) tells a failure
/// to write the temporary file from a failure to rename it. A temporary file that could
/// not be written or renamed is left where it is.
Status replace_via(const std::filesystem::path& tmp, const std::filesystem::path& target,
                   std::string_view content, ReplaceStage* failed_at = nullptr);

/// Removes `p`: a directory with everything in it, anything else (a file, a link) as
/// itself. Links are never followed, at any depth: on Windows every reparse point (a
/// directory junction, a symbolic link) is removed as the link, the way POSIX treats a
/// symbolic link. A missing `p` counts as removed. The error is the system's description
/// alone; what was removed before the failure stays removed.
Status remove_tree(const std::filesystem::path& p);

/// The system's description of an error code, as the operator sees it.
inline std::string describe(const std::error_code& ec) { return ec.message(); }

}  // namespace ambrel::fsx

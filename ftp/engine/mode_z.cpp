// MODE Z: downloads are deflated into a temporary file (or memory, for listings) by a worker
// job before sending; uploads are written compressed to a temporary file and inflated into the
// target by a worker job after the data connection closed.

#include <filesystem>
#include <functional>
#include <sys/statvfs.h>
#include <zlib.h>

#include "common/text.hpp"
#include "ftp/engine/file_stream.hpp"
#include "ftp/engine/session.hpp"
#include "ftp/engine/transfer.hpp"

namespace korvel::ftp::engine {

namespace fs = std::filesystem;

// The path folded to one file name (lower case, separators and dots as "_") with a six-digit tick
// stamp, for a compressed copy in the work folder.
std::string zlib_temp_name(const std::string& path)
{
    // Example: "/Pub/A.txt" at tick 1234567 gives "_pub_a_txt_234567.zlib".
    std::string name = common::ascii_lower(path);
    for (char& ch : name)
        if (ch == '.' || ch == ':' || ch == '\\' || ch == '/') ch = '_';
    // Eight bytes hold the six digits and the terminator.
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06u", tick_now() % 1000000u);
    return name + "_" + digits + ".zlib";
}

namespace {
std::int64_t free_space(const std::string& dir)
{
    struct statvfs st {};
    // -1 on failure compares below any needed size, so a folder that cannot be queried refuses
    // compression.
    if (::statvfs(dir.c_str(), &st) != 0) return -1;
    // Free blocks for unprivileged users times the fragment size gives bytes.
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

using KeepGoing = std::function<bool()>;

// Deflates `in` (from its position) into `out` at `level`; throws on failure or when
// `keep_going` says to stop (the session closed).
void deflate_stream(TStream& in, TStream& out, int level, const KeepGoing& keep_going)
{
    // The outer loop reads one input chunk; the inner loop drains deflate's output until it leaves
    // room in the buffer.
    z_stream z{};
    if (deflateInit(&z, level) != Z_OK) throw std::runtime_error("deflateInit failed");
    std::vector<char> ibuf(64 * 1024), obuf(64 * 1024);
    int flush;
    do {
        if (!keep_going()) {
            deflateEnd(&z);
            throw std::runtime_error("session closed");
        }
        const std::size_t n = in.Read(ibuf.data(), ibuf.size());
        // A read of 0 switches to Z_FINISH, so empty input still yields a complete deflate stream
        // and the outer loop ends after that pass.
        flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = reinterpret_cast<Bytef*>(ibuf.data());
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = reinterpret_cast<Bytef*>(obuf.data());
            z.avail_out = static_cast<uInt>(obuf.size());
            if (deflate(&z, flush) == Z_STREAM_ERROR) {
                deflateEnd(&z);
                throw std::runtime_error("deflate failed");
            }
            out.Write(obuf.data(), obuf.size() - z.avail_out);
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
}

void inflate_stream(TStream& in, TStream& out, const KeepGoing& keep_going)
{
    z_stream z{};
    // Input is read until Z_STREAM_END; a source that runs out before it throws, so a truncated
    // upload fails.
    if (inflateInit(&z) != Z_OK) throw std::runtime_error("inflateInit failed");
    std::vector<char> ibuf(64 * 1024), obuf(64 * 1024);
    int ret = Z_OK;
    while (ret != Z_STREAM_END) {
        if (!keep_going()) {
            inflateEnd(&z);
            throw std::runtime_error("session closed");
        }
        const std::size_t n = in.Read(ibuf.data(), ibuf.size());
        if (n == 0) {
            inflateEnd(&z);
            throw std::runtime_error("compressed data ends early");
        }
        z.next_in = reinterpret_cast<Bytef*>(ibuf.data());
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = reinterpret_cast<Bytef*>(obuf.data());
            z.avail_out = static_cast<uInt>(obuf.size());
            ret = inflate(&z, Z_NO_FLUSH);
            // Z_BUF_ERROR only means no progress with the current buffers; the next read supplies
            // more input.
            if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
                inflateEnd(&z);
                throw std::runtime_error(z.msg ? z.msg : "inflate failed");
            }
            out.Write(obuf.data(), obuf.size() - z.avail_out);
        } while (z.avail_out == 0 && ret != Z_STREAM_END);
    }
    inflateEnd(&z);
}
// What a COMPRESS or DECOMPRESS job owns while it runs on the worker pool: the session's two
// streams move in at the start and go back to the session in the job's completion, on the
// session's loop. Nothing the network thread does meanwhile (a disconnect, another command) can
// free them under the worker.
struct ZJob {
    TStreamPtr data;
    TStreamPtr zfile;
    TZStreamState state = TZStreamState::ftpZStateNone;
    int level = 0;
    std::string info;   // ZCompInfo
    std::string error;
};
}  // namespace

void Transfer::mode_z_compress_start(std::string& answer)
{
    auto& S = s_.S();
    // The reply's level starts as the one requested and may drop to 0 below.
    c_.ZStreamState = TZStreamState::ftpZStateSaveComp;
    c_.ZCurLevel = c_.ZReqLevel;
    bool done = false;
    const bool is_file = !c_.FilePath.empty();
    if (is_file) {
        // The extension counts only when the last dot follows the last slash: "/x/File.TXT" gives
        // ".txt", "/a.b/c" gives none.
        const auto dot = c_.FilePath.rfind('.');
        const auto slash = c_.FilePath.rfind('/');
        const std::string ext = common::ascii_lower(
            dot != std::string::npos && (slash == std::string::npos || dot > slash) ? c_.FilePath.substr(dot) : "");
        const std::int64_t size = c_.DataStream->Size();
        // A listed extension, or a file above ZlibMaxSize, is still deflated, but at level 0
        // (stored, not compressed).
        if ((!ext.empty() && S.ZlibNoCompExt.find(ext) != std::string::npos) || size > S.ZlibMaxSize) c_.ZCurLevel = 0;
        // The work folder is made and its free space asked on the worker pool: mkdir and statvfs
        // may wait on the disk. The reply waits for the answer.
        auto space = std::make_shared<std::int64_t>(-1);
        // The prepared reply is copied so that the completion can restore it into the reply it is
        // given.
        const std::string held = answer;
        return s_.AwaitWork(
            [space, folder = S.ZlibWorkDir] {
                std::error_code ec;
                fs::create_directories(folder, ec);
                *space = free_space(folder);
            },
            [this, space, size, held](std::string& reply) {
                reply = held;
                // Free space must exceed the file size by 100000 bytes: a 5,000,000-byte file
                // needs more than 5,100,000.
                if (*space < size + 100000) {
                    reply = "501 Cannot RETR. Failed to compress file, insufficient space";
                    close_file_streams(false, [] {});
                    return arm_failed(reply, false);
                }
                TFtpServer& server = this->S();
                c_.ZCompFileName = server.ZlibWorkDir + zlib_temp_name(c_.FilePath);
                c_.ZCompFileDelete = true;
                bool compressed = false;
                // A hook that sets `compressed` and supplies ZFileStream skips the job:
                // mode_z_compress_job then starts sending at once.
                if (server.OnUpCompressFile) server.OnUpCompressFile(server, c_, compressed);
                mode_z_compress_job(compressed, reply);
                // Any reply not starting with "15" (the preliminary reply) is treated as a
                // failure.
                if (!reply.starts_with("15")) arm_failed(reply, false);
            },
            answer);
    }
    // Listings are deflated at level 1 into memory; the label only describes the source, and
    // nothing is deleted afterwards.
    c_.ZCurLevel = 1;
    c_.ZCompFileName = "Directory: " + c_.DirListPath;
    c_.ZCompFileDelete = false;
    mode_z_compress_job(done, answer);
}

void Transfer::mode_z_compress_job(bool done, std::string& answer)
{
    const bool is_file = !c_.FilePath.empty();
    // Sending starts on the loop only after the reply has been flushed, so the client sees the
    // preliminary reply before data; the session is checked both before and after the flush.
    auto start_after_reply = [self = s_.shared_from_this()] {
        asio::post(self->loop_.io, [self] {
            if (self->closed_) return;
            self->after_flush([self] {
                if (!self->closed_) self->transfer_.start_sending();
            });
        });
    };
    if (done && c_.ZFileStream) return start_after_reply();
    // One job per session at a time; a busy session refuses.
    if (s_.job_running_) {
        answer = "501 Cannot RETR. Failed to compress file, busy";
        close_file_streams(false, [] {});
        return;
    }
    try {
        if (is_file) {
            std::error_code ec;
            // A leftover file of the same name is removed first; a failure to remove it is
            // ignored.
            fs::remove(c_.ZCompFileName, ec);
            c_.ZFileStream = OpenFileStream(c_.ZCompFileName, TFileMode::fmCreate);
        } else {
            c_.ZFileStream = std::make_unique<TMemoryStream>();
        }
    } catch (const std::exception&) {
        answer = "501 Cannot RETR. Failed to create compress file";
        close_file_streams(false, [] {});
        return;
    }
    auto job = std::make_shared<ZJob>();
    job->data = std::move(c_.DataStream);
    job->zfile = std::move(c_.ZFileStream);
    job->state = c_.ZStreamState;
    job->level = c_.ZCurLevel;
    const std::string held = answer;
    // The reply is held until the job's completion sends it, or sends a failure in its place.
    c_.AnswerDelayed = true;
    s_.start_job(
        "COMPRESS",
        [self = s_.shared_from_this(), job, snapshot = c_.Snapshot()] {
            try {
                // The guard is built from the snapshot, since the worker must not touch the live
                // record.
                SecurityContext guard(self->S(), *snapshot);
                // Only bytes from the current position onward are counted: size 1000 at position
                // 200 gives 800.
                const std::int64_t before = job->data->Size() - job->data->Position();
                deflate_stream(*job->data, *job->zfile, job->level, [&self] { return !self->Terminated(); });
                // The compressed copy is rewound so that sending reads it from its start.
                job->zfile->Seek(0);
                job->data.reset();
                job->info = " compressed size " + format_short_size(job->zfile->Size()) + "bytes, uncompressed size " +
                            format_short_size(before) + "bytes";
            } catch (const std::exception& e) {
                job->error = e.what();
            }
        },
        [self = s_.shared_from_this(), job, held, start_after_reply] {
            auto& c = self->c_;
            // Streams return to the record before the closed check, so close_file_streams can free
            // them and remove the temporary file.
            c.DataStream = std::move(job->data);
            c.ZFileStream = std::move(job->zfile);
            c.ZStreamState = job->state;
            c.HasOpenedFile = true;
            if (self->closed_) {
                // The disconnect left these to us: the temporary file goes with them.
                return self->transfer_.close_file_streams(true, [self] { self->maybe_finish_close(); });
            }
            if (!job->error.empty()) {
                self->transfer_.close_file_streams(false, [] {});
                self->SendAnswer("501 Cannot RETR. Failed to compress file - " + job->error);
                return;
            }
            c.ZCompInfo = job->info;
            // OnUpCompressedFile is called only for files; listings leave ZCompFileDelete false.
            if (self->S().OnUpCompressedFile && c.ZCompFileDelete) self->S().OnUpCompressedFile(self->S(), c);
            self->SendAnswer(held);
            start_after_reply();
        },
        true);
}

void Transfer::mode_z_decompress_start(const std::string& reply)
{
    // err is always 0 here, and it is what OnStorSessionClosed receives.
    const int err = 0;
    const TDataSocketInfo info = data_info();
    auto job = std::make_shared<ZJob>();
    job->data = std::move(c_.DataStream);
    job->zfile = std::move(c_.ZFileStream);
    job->state = c_.ZStreamState;
    const bool started = s_.start_job(
        "DECOMPRESS",
        [self = s_.shared_from_this(), job, snapshot = c_.Snapshot()] {
            try {
                SecurityContext guard(self->S(), *snapshot);
                job->zfile->Seek(0);
                // Output is counted from the target's starting position, so an append or a resumed
                // upload reports only the bytes inflated now.
                const std::int64_t start = job->data->Position();
                inflate_stream(*job->zfile, *job->data, [&self] { return !self->Terminated(); });
                job->info = " compressed size " + format_short_size(job->zfile->Size()) + "bytes, uncompressed size " +
                            format_short_size(job->data->Position() - start) + "bytes";
            } catch (const std::exception& e) {
                job->error = "Failed to decompress file - " + std::string(e.what());
            }
        },
        [self = s_.shared_from_this(), job, reply, info, err] {
            auto& c = self->c_;
            c.DataStream = std::move(job->data);
            c.ZFileStream = std::move(job->zfile);
            c.ZStreamState = job->state;
            if (self->closed_) return self->transfer_.close_file_streams(true, [self] { self->maybe_finish_close(); });
            c.ZCompInfo = job->info;
            // A failure text from releasing the streams (such as Close throwing) gives the upload
            // failure reply; a decompression error takes priority and gives 426.
            self->transfer_.release_file_streams(true, [self, job, reply, info, err](const std::string& failure) {
                if (self->closed_) return;
                if (!job->error.empty()) {
                    self->SendAnswer("426 Connection closed; transfer aborted. Error " + job->error);
                } else if (!failure.empty()) {
                    self->SendAnswer(upload_failure_reply(failure));
                } else {
                    auto& S = self->S();
                    if (S.OnStorSessionClosed) S.OnStorSessionClosed(S, self->c_, info, err);
                    self->SendAnswer(reply + job->info);
                }
                // Called after whichever of the three replies was sent.
                self->transfer_.upload_replied();
            });
        },
        true);
    // start_job returns false when it cannot start (busy): the streams go back to the record so
    // close_file_streams frees them, and the 426 reply follows the close.
    if (!started) {
        c_.DataStream = std::move(job->data);
        c_.ZFileStream = std::move(job->zfile);
        close_file_streams(true, [self = s_.shared_from_this()] {
            self->SendAnswer("426 Connection closed; transfer aborted. Error Failed to start decompress - busy");
            self->transfer_.upload_replied();
        });
    }
}

}  // namespace korvel::ftp::engine

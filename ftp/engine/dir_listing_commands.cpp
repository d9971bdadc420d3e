// The listing commands on a session: LIST, NLST, MLSD, SITE DMLSD/XDMLSD (data connection),
// SITE CMLSD/XCMLSD and SITE INDEX (control connection) and MLST.
//
// Every scan runs as the session's worker job ("DIRECTORY"): a network loop serves many sessions
// and a directory of 100,000 entries or a recursive tree takes long enough to stall all of them.
// The job builds the text into memory of its own; only its completion, back on the loop, puts it
// into the session's DataStream, runs OnAlterDirectory and sends it.

#include "ftp/engine/dir_listing.hpp"

#include "ftp/engine/file_stream.hpp"
#include "ftp/engine/ftp_server.hpp"
#include "ftp/engine/session_services.hpp"
#include "ftp/engine/site_commands.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace korvel::ftp::engine {

namespace {

constexpr const char* kListingOpening = "150 Opening data connection for directory list.";
constexpr long long kTrimAfterEntries = 50000;

// The end of every listing: DataStream (rewound, or as a hook left it) goes to the client, over the
// control connection (SITE CMLSD/XCMLSD, SITE INDEX) or the data connection.
void send_listing(SessionServices& s, ListingCommand command, const std::string& params,
                  std::string& answer)
{
    TFtpCtrlSocket& c = s.Client();
    if (goes_to_control_connection(command)) {
        const std::string text = DataStreamReadString(c, c.CurrentCodePage());
        answer = control_listing_reply(command, params, text);
        s.CloseFileStreams();
        return;
    }
    answer = kListingOpening;
    s.DoStartSendData(answer);
    if (c.PassiveMode && !c.AnswerDelayed && !answer.starts_with("15"))
        s.ArmFailedTransfer(answer, false);
}

void alter_directory(SessionServices& s, std::string& directory)
{
    TFtpServer& server = s.Server();
    TFtpCtrlSocket& c = s.Client();
    if (server.OnAlterDirectory)
        server.OnAlterDirectory(server, c, directory, c.DirListType != TListType::ListTypeName);
}

// What the worker job works on and hands back. The worker sees the session only through the
// snapshot taken when the job began and its cross-thread signals (closed, aborting, LastTick).
struct DirectoryJob {
    DirListRequest request;
    std::shared_ptr<const TFtpCtrlSocket> snapshot;
    std::string visible_path;
    std::string text;
    bool ok = false;  // OutData == "DIRECTORY"
};

// The DIRECTORY job's work, on the worker thread.
void run_directory_job(SessionServices& s, DirectoryJob& job)
{
    TFtpServer& server = s.Server();
    TFtpCtrlSocket& live = s.Client();  // its atomics only
    const ListingProgress progress = [&s, &live](std::size_t) {
        live.LastTick = tick_now();
        return !s.Terminated() && !live.AbortingTransfer();
    };
    const TFtpCtrlSocket& snapshot = *job.snapshot;
    AddVirtFilesFn add_virt;
    if (server.OnAddVirtFiles) {
        add_virt = [&server, &snapshot](TWyxFileRecs& files, int& total, const std::function<bool()>& check) {
            server.OnAddVirtFiles(server, snapshot, files, total, check);
        };
    }
    long long count = -1;
    {
        SecurityContext context(server, snapshot);
        count = build_dir_list(job.request, job.text, add_virt, progress);
    }
    if (job.text.empty() && count <= 0) job.text = empty_listing_text(count, job.visible_path);
    job.ok = true;
    // A large scan leaves tens of megabytes free in this worker's heap (and the previous large
    // listing's text, sent meanwhile, in another's); hand them back rather than let every worker
    // keep its own high-water mark.
    if (count >= kTrimAfterEntries) malloc_trim(0);
}

bool is_directory(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// What the account may do in `directory` (a path ending with "/"), for the "perm" fact.
FactsRights facts_rights(SessionServices& s, const std::string& directory)
{
    FactsRights rights;
    TFtpServer& server = s.Server();
    if (server.OnGetFactsRights) server.OnGetFactsRights(server, s.Client(), directory, rights);
    return rights;
}

}  // namespace

void DataStreamWriteString(TFtpCtrlSocket& client, std::string_view text, std::uint32_t /*code_page*/)
{
    if (!client.DataStream) {
        client.DataStream = std::make_unique<TMemoryStream>();
        client.HasOpenedFile = true;
    }
    client.DataStream->Seek(client.DataStream->Size());
    client.DataStream->Write(text.data(), text.size());
}

std::string DataStreamReadString(TFtpCtrlSocket& client, std::uint32_t /*code_page*/)
{
    std::string text;
    if (!client.DataStream) return text;
    char buffer[16384];
    for (;;) {
        const std::size_t n = client.DataStream->Read(buffer, sizeof buffer);
        if (n == 0) break;
        text.append(buffer, n);
    }
    return text;
}

long long BuildDirList(TFtpCtrlSocket& client)
{
    ListingCommand command = ListingCommand::Nlst;
    if (client.CurCmdType == cmd::SITE_INDEX) command = ListingCommand::SiteIndex;
    else if (client.CurCmdType == cmd::SITE_CMLSD || client.CurCmdType == cmd::XCMLSD) command = ListingCommand::SiteCmlsd;
    else if (client.DirListType == TListType::ListTypeUnix) command = ListingCommand::List;
    else if (client.DirListType == TListType::ListTypeFacts) command = ListingCommand::Mlsd;
    const ListingProgress progress = [&client](std::size_t) {
        client.LastTick = tick_now();
        return !client.AbortingTransfer();
    };
    AddVirtFilesFn add_virt;
    if (client.FtpServer && client.FtpServer->OnAddVirtFiles) {
        TFtpServer& server = *client.FtpServer;
        add_virt = [&server, &client](TWyxFileRecs& files, int& total, const std::function<bool()>& check) {
            server.OnAddVirtFiles(server, client, files, total, check);
        };
    }
    std::string text;
    const long long count = build_dir_list(
        DirListRequest{client.DirListPath, command, client.DirListSubDir, client.DirListHidden, 0, {}, {}}, text,
        add_virt, progress);
    if (!text.empty()) DataStreamWriteString(client, text, client.CurrentCodePage());
    return count;
}

void cmd_listing(SessionServices& s, ListingCommand command, std::uint8_t kind, std::string& params,
                 std::string& answer)
{
    TFtpServer& server = s.Server();
    TFtpCtrlSocket& c = s.Client();
    c.CurCmdType = kind;
    try {
        // A running transfer (or compression, or listing) owns the data streams: it may not be
        // pulled from under it. Another job (a checksum) does not stand in the way.
        if (s.TransferBusy()) throw std::runtime_error("A previous command is still running");
        // The listing stream is built and sent by the engine; any earlier stream of the session goes.
        s.CloseFileStreams();
        c.SetAbortingTransfer(false);

        const ListingParams options = parse_listing_params(params, command);
        c.DirListHidden = options.hidden;
        c.DirListSubDir = options.subdirs;
        c.DirListType = list_type_of(command);
        std::string directory = options.path;
        if (server.OnBuildDirectory)
            server.OnBuildDirectory(server, c, directory, c.DirListType != TListType::ListTypeName);
        c.FilePath.clear();

        if (c.DataStream) {  // the hook supplied the listing: sent from its current position
            c.HasOpenedFile = true;
            send_listing(s, command, params, answer);
            return;
        }

        // An argument naming a directory (or ending with "/") lists its contents; anything else
        // is a mask or a file name within its directory. No argument: the current directory.
        std::string path = s.ResolveClientPath(c.Directory(), directory);
        bool names_directory;
        {
            SecurityContext context(s);
            names_directory = directory.empty() || path.ends_with('/') || is_directory(path);
            if (names_directory) {
                if (!path.ends_with('/')) path += '/';
                path += "*.*";
            }
        }
        c.DirListPath = path;
        const std::string visible = s.ClientVisiblePath(path);

        if (!s.PathInsideHome(path)) {
            DataStreamWriteString(c, permission_denied_text(visible), c.CurrentCodePage());
            alter_directory(s, directory);
            c.DataStream->Seek(0);
            send_listing(s, command, params, answer);
            return;
        }

        auto job = std::make_shared<DirectoryJob>();
        job->request = DirListRequest{path, command, c.DirListSubDir, c.DirListHidden, 0, {}, {}};
        // NLST names carry the directory part the client gave, so that "mget dir/*" finds them.
        if (command == ListingCommand::Nlst) job->request.name_prefix = nlst_name_prefix(options.path, names_directory);
        if (c.DirListType == TListType::ListTypeFacts)
            job->request.rights = facts_rights(s, split_dir_list_path(path).first);
        job->visible_path = visible;
        job->snapshot = c.Snapshot();
        auto finish = [&s, job, command, params, directory]() mutable {
            TFtpCtrlSocket& client = s.Client();
            std::string reply;
            client.AnswerDelayed = false;
            try {
                s.CloseFileStreams();
                client.DataStream = std::make_unique<TMemoryStream>(std::move(job->text));
                client.HasOpenedFile = true;
                alter_directory(s, directory);
                client.DataStream->Seek(0);
                client.FilePath.clear();
                if (!job->ok) {
                    s.CloseFileStreams();
                    reply = "451 Failed: Thread Processing Error.";
                } else {
                    send_listing(s, command, params, reply);
                }
            } catch (const std::exception& e) {
                reply = std::string("451 Failed: ") + e.what() + ".";
            }
            if (!client.AnswerDelayed) s.SendAnswer(reply);
        };
        auto work = [&s, job] { run_directory_job(s, *job); };
        // With another job (a checksum) running, the listing is built beside it on the pool: it
        // works on its own text only.
        const bool started = s.JobRunning() ? s.RunTask(std::move(work), std::move(finish))
                                            : s.StartJob("DIRECTORY", std::move(work), std::move(finish));
        if (!started) throw std::runtime_error("A previous command is still running");
        c.AnswerDelayed = true;
    } catch (const std::exception& e) {
        c.AnswerDelayed = false;
        answer = std::string("451 Failed: ") + e.what() + ".";
    }
}

void cmd_mlst(SessionServices& s, std::string& params, std::string& answer)
{
    TFtpCtrlSocket& c = s.Client();
    c.CurCmdType = cmd::MLST;
    std::string argument = params;
    std::replace(argument.begin(), argument.end(), '\\', '/');
    const std::string path = s.ResolveClientPath(c.Directory(), argument);
    if (!s.PathInsideHome(path)) {
        answer = "550 Access denied";
        return;
    }
    const FactsRights rights = facts_rights(s, split_dir_list_path(path).first);
    SecurityContext context(s);
    answer = mlst_reply(path, params, rights);
}

}  // namespace korvel::ftp::engine

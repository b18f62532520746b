// Fetching URLs through the downloader, run as a child process whose
// standard output the caller reads like any other stream.
// Its messages speak for the format layer.
#define KWO_MESSAGE_TAG "formats"
#include "zuv_i.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>

extern char** environ;

namespace {

// A child started here; its status is kept once it has been waited for.
struct child_state {
    pid_t pid;
    bool reaped;
    int status;
};

// Children started here, by the stream that reads their output.
std::mutex s_children_lock;
std::unordered_map<FILE*, child_state> s_children;

class spawn_actions {
public:
    spawn_actions() { posix_spawn_file_actions_init(&actions_); }
    ~spawn_actions() { posix_spawn_file_actions_destroy(&actions_); }
    spawn_actions(const spawn_actions&) = delete;
    spawn_actions& operator=(const spawn_actions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Starts argv[0] (searched in PATH) with its standard output on a new pipe
// and its standard input on the null device. Returns the pipe's reading end,
// or -1 with errno set.
int spawn_with_output_pipe(char* const argv[], pid_t* child)
{
    int fds[2];
    // Close-on-exec keeps this pipe out of every other child we start.
    if (pipe2(fds, O_CLOEXEC))
        return -1;
    spawn_actions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), fds[1], STDOUT_FILENO);
    const int err = posix_spawnp(child, argv[0], actions.get(), nullptr, argv, environ);
    close(fds[1]);
    if (err) {
        close(fds[0]);
        errno = err;
        return -1;
    }
    return fds[0];
}

int wait_for_child(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

}  // namespace

zuv_bool kwo_is_url(const char* name)
{
    return !kwo_strncasecmp(name, "http:", 5) || !kwo_strncasecmp(name, "https:", 6) ||
                   !kwo_strncasecmp(name, "ftp:", 4)
               ? zuv_true
               : zuv_false;
}

FILE* kwo_open_url(const char* url)
{
    // The URL travels as a single argument and never meets a shell; "--"
    // keeps it from being read as an option. Certificate checks stay on.
    // A server that stops answering fails the download within seconds: one
    // attempt, and a few seconds of silence at most (a slow server that keeps
    // sending is never cut off).
    const char* argv[] = {"wget", "--quiet", "--tries=1", "--connect-timeout=5", "--read-timeout=5",
                          "--output-document=-", "--", url, nullptr};
    pid_t child = 0;
    const int fd = spawn_with_output_pipe(const_cast<char* const*>(argv), &child);
    if (fd < 0) {
        const int err = errno;
        kwo_fail("can't run downloader `%s': %s", argv[0], strerror(err));
        errno = err;
        return nullptr;
    }
    FILE* fp = fdopen(fd, "r");
    if (!fp) {
        const int err = errno;
        close(fd);
        wait_for_child(child);
        errno = err;
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(s_children_lock);
    s_children[fp] = child_state{child, false, 0};
    return fp;
}

int kwo_url_status(FILE* fp)
{
    std::lock_guard<std::mutex> hold(s_children_lock);
    const auto found = s_children.find(fp);
    if (found == s_children.end())
        return -1;
    child_state& child = found->second;
    if (!child.reaped) {
        child.status = wait_for_child(child.pid);
        child.reaped = true;
    }
    return child.status;
}

int kwo_close_pipe_child(FILE* fp)
{
    child_state child{-1, false, 0};
    {
        std::lock_guard<std::mutex> hold(s_children_lock);
        const auto found = s_children.find(fp);
        if (found != s_children.end()) {
            child = found->second;
            s_children.erase(found);
        }
    }
    // Closing first lets a child still writing see the broken pipe and end.
    fclose(fp);
    if (child.pid < 0) {
        errno = EINVAL;
        return -1;
    }
    return child.reaped ? child.status : wait_for_child(child.pid);
}

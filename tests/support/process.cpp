// Programs run by the tests: started in a folder with their output in a file, waited for and
// stopped.
#include "tests/support/process.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs children with fork and execv, turns their wait statuses into plain integers, and wraps one
// child in ChildProcess. Timed waits poll at this interval, and output travels through a file that
// is read afresh on each look. A child can be reaped only once, so Stop, Wait and Kill set pid to
// -1 afterwards, which turns later calls and the destructor into no-ops.
constexpr auto PollInterval = std::chrono::milliseconds(10);

// Exit code 3 stays 3, while death by SIGKILL (9) gives 137. The waits here don't ask for stopped
// children, so a status that is not an exit means a signal.
int ExitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

pid_t SpawnProcess(const std::vector<std::string>& arguments, const std::string& folder,
                   const std::string& outputPath) {
    if (arguments.empty()) {
        return -1;
    }
    // Everything the child needs is made before fork: between fork and exec only
    // async-signal-safe calls, since the test has threads.
    std::vector<std::string> copies = arguments;
    // The pointers lead into copies, so that vector must stay unchanged until execv; the closing
    // null marks the end of the list.
    std::vector<char*> argv;
    argv.reserve(copies.size() + 1);
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!outputPath.empty()) {
            // Opened before chdir, so a relative outputPath is resolved against the test's folder,
            // whereas a relative program path is resolved inside the new one.
            const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0) {
                _exit(126);
            }
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            close(out);
        }
        if (!folder.empty() && chdir(folder.c_str()) != 0) {
            _exit(126);
        }
        execv(argv[0], argv.data());
        // _exit skips exit handlers and stdio buffers inherited from the test, which would
        // otherwise run or be flushed twice.
        _exit(127);
    }
    return pid;
}

int WaitForExit(pid_t pid) {
    int status = 0;
    pid_t got = -1;
    do {
        got = waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    return got == pid ? ExitCode(status) : -1;
}

std::optional<int> WaitForExitWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            return ExitCode(status);
        }
        if (got < 0 && errno != EINTR) {
            return -1;
        }
        // Tested after waitpid, so even a zero limit looks at the child once; an interrupted call
        // also comes through here and is retried.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(PollInterval);
    }
}

// Waits up to limit for the process to end, and kills it when it did not.
static std::optional<int> WaitOrKill(pid_t pid, std::chrono::milliseconds limit) {
    // An empty result means the time ran out; it is returned unchanged after the kill, so the
    // caller can tell a forced end from an exit code.
    const std::optional<int> code = WaitForExitWithin(pid, limit);
    if (!code) {
        kill(pid, SIGKILL);
        WaitForExit(pid);
    }
    return code;
}

std::optional<int> StopProcess(pid_t pid, std::chrono::milliseconds limit, int signal) {
    kill(pid, signal);
    return WaitOrKill(pid, limit);
}

std::string ReadOutput(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool WaitForOutput(pid_t pid, const std::string& outputPath, std::string_view text,
                   std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ReadOutput(outputPath).find(text) != std::string::npos) {
            return true;
        }
        // A child that ended stays a zombie until waited for: WNOWAIT leaves it so.
        siginfo_t info{};
        // info starts zeroed, so si_pid stays 0 while the child runs. A failing waitid, as for a
        // pid already reaped, counts as ended.
        const bool ended =
            waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == pid;
        if (ended || std::chrono::steady_clock::now() >= deadline) {
            // Reads once more because the child may have written the text between the first read
            // and its end.
            return ReadOutput(outputPath).find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(PollInterval);
    }
}

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const std::string& folder,
                           std::string output)
    : outputPath(std::move(output)) {
    // Assigned in the body because pid is declared before outputPath: in the initialiser list it
    // would be set first, from a string not yet constructed.
    pid = SpawnProcess(arguments, folder, outputPath);
}

ChildProcess::~ChildProcess() {
    // The guard matters beyond skipping work: kill with -1 would signal every process the test may
    // signal.
    if (pid > 0) {
        StopProcess(pid, std::chrono::seconds(10), SIGTERM);
    }
}

std::string ChildProcess::Output() const { return ReadOutput(outputPath); }

bool ChildProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds limit) const {
    return ::WaitForOutput(pid, outputPath, text, limit);
}

int ChildProcess::Stop(int signal, std::chrono::milliseconds limit) {
    if (pid <= 0) {
        return -1;
    }
    const std::optional<int> code = StopProcess(pid, limit, signal);
    pid = -1;
    return code.value_or(-1);
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
    if (pid <= 0) {
        return -1;
    }
    const std::optional<int> code = WaitOrKill(pid, limit);
    pid = -1;
    return code.value_or(-1);
}

void ChildProcess::Kill() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        WaitForExit(pid);
        pid = -1;
    }
}

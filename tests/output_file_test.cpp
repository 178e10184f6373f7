// Output files: a regular target appears only complete, under its own name, and a
// failure anywhere leaves neither a temporary nor a truncated target behind.
#include "programs/output_file.h"

#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using swell::Output_File;

// Gives the tests a directory whose complete listing can be compared. The listing includes names
// that begin with a dot, so a forgotten temporary makes the comparison fail.
class OutputFile : public Scratch_Dir {
protected:
    // Every entry of a directory of the scratch directory, sorted.
    std::vector<std::string> entries(const std::string& directory = "") const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path(directory)))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted before they are
        // compared with fixed lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
};

// Runs `body` in a child process and returns its wait status.
template <typename Body>
int in_child(Body body)
{
    // Used where a test changes limits for the process or dies from a signal, which would
    // otherwise hit the test runner. Assertions in the child would not reach the parent, so a body
    // reports through distinct exit codes, and the caller decodes the raw status with the W
    // macros.
    const pid_t pid = fork();
    // _exit skips the exit handlers and stream flushing that the child inherited from the test
    // runner. Locals of the body are still destroyed, because it returns first.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST_F(OutputFile, TargetChangesOnlyOnCommit)
{
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "existing target" : "new target");
        const std::string target = path("out.bin");
        if (existing) write_file(target, bytes("old"));
        Output_File out;
        ASSERT_TRUE(out.open(target));
        ASSERT_TRUE(out.is_temporary());
        const std::string temporary = out.temporary_path();
        // The temporary sits in the target's own directory, where a rename stays within one file
        // system, and its leading dot hides it from ordinary listings.
        EXPECT_EQ(temporary.rfind(path(".out.bin.")), 0u) << temporary;
        EXPECT_TRUE(file_exists(temporary));
        ASSERT_TRUE(out.write("new", 3));
        // Writing must not affect the target: a new name does not exist yet, and an old file still
        // has its old content.
        EXPECT_EQ(file_exists(target), existing);
        if (existing) {
            EXPECT_EQ(read_file(target), bytes("old"));
        }

        ASSERT_TRUE(out.commit());
        EXPECT_EQ(read_file(target), bytes("new"));
        EXPECT_EQ(entries(), std::vector<std::string>{"out.bin"});
        // Clears the way for the second pass, which needs the target to be absent.
        std::filesystem::remove(target);
    }
}

TEST_F(OutputFile, DiscardedOutputLeavesNothing)
{
    const std::string kept = path("kept.bin");
    write_file(kept, bytes("old"));
    {
        // Two ways to abandon an output: an explicit discard over an existing file, then plain
        // destruction of one with a new name. Neither may alter the old file or leave an entry.
        Output_File out;
        ASSERT_TRUE(out.open(kept));
        ASSERT_TRUE(out.write("new", 3));
        out.discard();
    }
    {
        Output_File out;  // dropped without commit
        ASSERT_TRUE(out.open(path("new.bin")));
        ASSERT_TRUE(out.write("new", 3));
    }
    EXPECT_EQ(read_file(kept), bytes("old"));
    EXPECT_EQ(entries(), std::vector<std::string>{"kept.bin"});
}

TEST_F(OutputFile, NewFileModeFollowsTheUmaskAndAReplacedFileKeepsItsOwn)
{
    // A new file gets 0666 with the umask bits removed: 027 turns it into 0640.
    const struct {
        mode_t umask, mode;
    } cases[] = {{022, 0644}, {077, 0600}, {0, 0666}, {027, 0640}};
    // The umask belongs to the whole process, so the previous value, which this call returns, is
    // put back at the end for later tests.
    const mode_t saved = umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "umask " << c.umask);
        umask(c.umask);
        Output_File out;
        ASSERT_TRUE(out.open(path("out.bin")));
        ASSERT_TRUE(out.commit());
        struct stat info;
        ASSERT_EQ(stat(path("out.bin").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, c.mode);
        std::filesystem::remove(path("out.bin"));
    }
    // A file that is replaced keeps its own mode, whatever the umask.
    for (const mode_t mode : {0600, 0751, 0444}) {
        SCOPED_TRACE(testing::Message() << std::oct << "replacing a file of mode " << mode);
        umask(022);
        write_file(path("old.bin"), bytes("old"));
        // The mode is set after writing, since a file of mode 0444 could not be filled by an
        // ordinary user.
        ASSERT_EQ(chmod(path("old.bin").c_str(), mode), 0);
        Output_File out;
        ASSERT_TRUE(out.open(path("old.bin")));
        ASSERT_TRUE(out.write("new", 3));
        ASSERT_TRUE(out.commit());
        struct stat info;
        ASSERT_EQ(stat(path("old.bin").c_str(), &info), 0);
        // The wider mask also compares the set-user, set-group and sticky bits, which must stay
        // clear here.
        EXPECT_EQ(info.st_mode & 07777, mode);
        EXPECT_EQ(read_file(path("old.bin")), bytes("new"));
        std::filesystem::remove(path("old.bin"));
    }
    umask(saved);
}

TEST_F(OutputFile, SymlinkedTargetIsReplacedWhereTheLinksLead)
{
    std::filesystem::create_directory(path("real"));
    write_file(path("real/out.bin"), bytes("old"));
    std::filesystem::create_symlink("real/out.bin", path("link.bin"));  // relative to the link's directory
    // A link to a link, this time with an absolute path, so resolution has to follow two steps of
    // different kinds.
    std::filesystem::create_symlink(path("link.bin"), path("link2.bin"));
    std::filesystem::create_symlink("real/new.bin", path("dangling.bin"));
    const struct {
        const char* link;
        const char* target;
    } cases[] = {{"link.bin", "real/out.bin"}, {"link2.bin", "real/out.bin"}, {"dangling.bin", "real/new.bin"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        Output_File out;
        ASSERT_TRUE(out.open(path(c.link)));
        // The temporary belongs next to the final file, not next to the link, which may be in
        // another directory.
        EXPECT_EQ(out.temporary_path().rfind(path("real/.")), 0u) << out.temporary_path();
        // Writes the link's own name, so the second link to the same file must really replace what
        // the first one wrote.
        ASSERT_TRUE(out.write(c.link, std::string(c.link).size()));
        ASSERT_TRUE(out.commit());
        // Renaming onto the link's name would have turned the link into a regular file.
        EXPECT_TRUE(std::filesystem::is_symlink(path(c.link)));
        EXPECT_EQ(read_file(path(c.target)), bytes(c.link));
    }
    EXPECT_EQ(entries("real"), (std::vector<std::string>{"new.bin", "out.bin"}));
}

// /dev/fd/N and /proc/self/fd/N name a descriptor, which is written where it stands,
// never replaced through the path of the file it is open on.
TEST_F(OutputFile, DescriptorNamesWriteTheDescriptor)
{
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        for (const bool in_place : {false, true}) {
            SCOPED_TRACE(std::string(prefix) + (in_place ? ", in place" : ""));
            const std::string log = path("log");
            write_file(log, bytes("keep\n"));
            // Opened for appending, so the new bytes must land after the existing line; truncating
            // or replacing the file would lose it.
            const int descriptor = open(log.c_str(), O_WRONLY | O_APPEND);
            ASSERT_GE(descriptor, 0);
            struct stat before, after;
            ASSERT_EQ(stat(log.c_str(), &before), 0);
            {
                Output_File out;
                const std::string name = prefix + std::to_string(descriptor);
                ASSERT_TRUE(in_place ? out.open_in_place(name) : out.open(name));
                EXPECT_FALSE(out.is_temporary());
                ASSERT_TRUE(out.write("new", 3));
                ASSERT_TRUE(out.commit());
            }
            // The caller still owns its descriptor: destroying the output at the end of the block
            // must not have closed it.
            ASSERT_EQ(write(descriptor, "!", 1), 1);  // still open after the output is done
            close(descriptor);
            ASSERT_EQ(stat(log.c_str(), &after), 0);
            // An unchanged inode number shows that the same file was written, not a new one moved
            // into its place.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(read_file(log), bytes("keep\nnew!"));
            EXPECT_EQ(entries(), std::vector<std::string>{"log"});
        }
    }
    Output_File out;
    // Descriptor 999 is expected not to be open, so the name itself is well formed but the
    // descriptor is bad.
    EXPECT_FALSE(out.open("/dev/fd/999"));
    EXPECT_EQ(errno, EBADF);
}

TEST_F(OutputFile, FifosAndDevicesAreWrittenDirectly)
{
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<uint8_t> received;
    // Opening a FIFO for writing normally blocks until a reader has it open, so the reader needs
    // its own thread and must start first.
    std::thread reader([&] { received = read_file(fifo); });
    {
        Output_File out;
        ASSERT_TRUE(out.open(fifo));
        EXPECT_FALSE(out.is_temporary());
        EXPECT_TRUE(out.write("through", 7));
        EXPECT_TRUE(out.commit());
    }
    // Joined only after the output has gone out of scope: the reader sees end of file once the
    // writing end is closed, and waiting earlier could block for good.
    reader.join();
    EXPECT_EQ(received, bytes("through"));
    EXPECT_EQ(entries(), std::vector<std::string>{"fifo"});

    // A device has to be opened as it is; replacing it by a regular file would destroy the device
    // node.
    Output_File null;
    ASSERT_TRUE(null.open("/dev/null"));
    EXPECT_FALSE(null.is_temporary());
    EXPECT_TRUE(null.write("x", 1));
    EXPECT_TRUE(null.commit());
}

TEST_F(OutputFile, OpenFailuresSetErrnoAndCreateNothing)
{
    std::filesystem::create_directory(path("dir"));
    // The two links point at each other, so following them never reaches a file and must end in
    // ELOOP.
    std::filesystem::create_symlink(path("loop_b"), path("loop_a"));
    std::filesystem::create_symlink(path("loop_a"), path("loop_b"));
    const struct {
        const char* name;
        int error;
    } cases[] = {{"missing/out.bin", ENOENT}, {"dir", EISDIR}, {"dir/", EISDIR}, {"loop_a", ELOOP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Output_File out;
        // Cleared so that an error left from the previous case cannot satisfy the comparison.
        errno = 0;
        EXPECT_FALSE(out.open(path(c.name)));
        EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"dir", "loop_a", "loop_b"}));
    EXPECT_TRUE(entries("dir").empty());
}

TEST_F(OutputFile, FileSizeLimitIsAWriteError)
{
    const std::string target = path("out.bin");
    const int status = in_child([&] {
        // The limit is far below the 65536 bytes written later, so the output cannot be completed.
        // It applies to the process and cannot normally be raised again, hence the child.
        const rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        // Exceeding the limit raises SIGXFSZ, which ends the process by default. With the signal
        // ignored, the write fails with EFBIG instead.
        swell::ignore_file_size_signal();
        Output_File out;
        if (!out.open(target)) return 10;
        const std::vector<uint8_t> data(1 << 16, 7);
        const bool wrote = out.write(data.data(), data.size());
        // Saved at once, because the commit below may overwrite errno.
        const int write_error = errno;
        if (out.commit()) return 11;
        // The failure may show up in the write or, if that reported success, in the commit, so
        // errno is taken from whichever failed first. The commit has to fail in both cases.
        return (wrote ? errno : write_error) == EFBIG ? 0 : 12;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(entries().empty());
}

TEST_F(OutputFile, EndingSignalRemovesTheTemporary)
{
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        const int status = in_child([&] {
            swell::remove_temporaries_on_signals();
            Output_File out;
            if (!out.open(path("out.bin")) || !out.write("part", 4)) return 10;
            // The handler must remove the temporary and still let the process die from this same
            // signal, which the parent checks. Code 11 is returned only if the process survives.
            raise(signal_number);
            return 11;
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), signal_number);
        EXPECT_TRUE(entries().empty());
    }
}

TEST_F(OutputFile, NamesSameFileThroughLinks)
{
    write_file(path("in.yuv"), bytes("in"));
    write_file(path("other.yuv"), bytes("other"));
    // A hard link shares no path text with the original, so the comparison has to go by the file
    // itself and not by its name.
    ASSERT_EQ(link(path("in.yuv").c_str(), path("hard.yuv").c_str()), 0);
    std::filesystem::create_symlink("in.yuv", path("soft.yuv"));
    // An output that does not exist yet cannot be the input. /dev/null is reported as different
    // even from itself, so reading and writing it together stays possible.
    const struct {
        std::string output, input;
        bool same;
    } cases[] = {
        {path("in.yuv"), path("in.yuv"), true},
        {path("hard.yuv"), path("in.yuv"), true},
        {path("soft.yuv"), path("in.yuv"), true},
        {path("in.yuv"), path("soft.yuv"), true},
        {path("./in.yuv"), path("in.yuv"), true},
        {path("other.yuv"), path("in.yuv"), false},
        {path("missing.yuv"), path("in.yuv"), false},
        {"/dev/null", "/dev/null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output + " <- " + c.input);
        EXPECT_EQ(swell::names_same_file(c.output, c.input), c.same);
    }
}

}  // namespace

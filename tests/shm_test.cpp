// The three shared-memory pairs, each half run as its own process, as in
// two terminals side by side. After each step the test looks at the object
// "/vaxo" and the semaphore "/vaxosem" themselves.
#include "shm_ipc.h"

#include <csignal>

using namespace driver;
using namespace ipc;

namespace {

// Its own names where it runs in a room.
const bool private_names = in_room();

const std::string entry_prompt = "enter arr[0] value :";
const std::string answer_prompt = "Press Enter\n";
const std::string no_object = "shm_open error\nmmap error\n";

class Shm : public NamesTest {
protected:
    void SetUp() override
    {
        NamesTest::SetUp();
        RecordProperty("private_names", private_names ? "yes" : "no");
    }
};

ino_t object_inode()
{
    struct stat st {};
    return stat(shm_path, &st) == 0 ? st.st_ino : 0;
}

// ---- The semaphore-guarded pair ----

TEST_F(Shm, GuardedReaderWhileWriterWaitsLeavesZerosForTheWriter)
{
    Proc writer({program("guarded_writer")});
    ASSERT_TRUE(wait_block(counting(1))) << "the writer never filled the block";

    const auto reader = run({program("guarded_reader")});
    EXPECT_EQ(reader.out, block_lines("buf", counting(1)));
    EXPECT_EQ(reader.err, "");
    EXPECT_EQ(reader.exit, exited(0));
    EXPECT_FALSE(shm_exists()) << "the reader removes the name";
    EXPECT_EQ(sem_value(), "1");
    EXPECT_TRUE(writer.running()) << "the writer waits for Enter";

    writer.send("\n");
    EXPECT_EQ(writer.wait(), exited(0));
    EXPECT_EQ(writer.out(), block_lines("arr", Block{}));
    EXPECT_EQ(writer.err(), "");
    EXPECT_FALSE(shm_exists());
    EXPECT_EQ(sem_value(), "1");
}

struct WriterAloneCase {
    const char *name;
    bool input_open;   // false: standard input is at its end from the start
};
void PrintTo(const WriterAloneCase &c, std::ostream *os) { *os << c.name; }

class GuardedWriterAlone : public Shm, public testing::WithParamInterface<WriterAloneCase> {};

// Enter (or the end of input) before any reader: the writer reads back its
// own values, and a later reader finds them, clears them and removes the
// object.
TEST_P(GuardedWriterAlone, LeavesOneToTenForALaterReader)
{
    Options opts;
    opts.stdin_pipe = GetParam().input_open;
    const auto writer = run({program("guarded_writer")}, opts.stdin_pipe ? "\n" : "", opts);
    EXPECT_EQ(writer.out, block_lines("arr", counting(1)));
    EXPECT_EQ(writer.exit, exited(0));
    EXPECT_EQ(read_block(), counting(1));
    EXPECT_EQ(object_size(), 4096);
    EXPECT_EQ(sem_value(), "1");

    // Held open, the object can still be looked at once its name is gone.
    const int fd = shm_open(shm_name, O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    const auto reader = run({program("guarded_reader")});
    EXPECT_EQ(reader.out, block_lines("buf", counting(1)));
    EXPECT_EQ(reader.exit, exited(0));
    EXPECT_FALSE(shm_exists());
    Block left{};
    left.fill(-1);
    EXPECT_EQ(pread(fd, left.data(), sizeof left, 0), static_cast<ssize_t>(sizeof left));
    close(fd);
    EXPECT_EQ(left, Block{}) << "the reader clears the block";
    EXPECT_EQ(sem_value(), "1");

    // Nothing left to read.
    const auto again = run({program("guarded_reader")});
    EXPECT_EQ(again.out, no_object);
    EXPECT_EQ(again.exit, exited(1));
    EXPECT_EQ(sem_value(), "1");
}

INSTANTIATE_TEST_SUITE_P(, GuardedWriterAlone,
                         testing::Values(WriterAloneCase{"enter", true},
                                         WriterAloneCase{"end_of_input", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A semaphore left from earlier runs is used with the value it has: the
// writer waits on a taken lock until someone frees it.
TEST_F(Shm, GuardedWriterWaitsForATakenLock)
{
    ASSERT_TRUE(sem_create(0));

    Proc writer({program("guarded_writer")});
    writer.send("\n");
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(writer.running());
    EXPECT_NE(read_block(), counting(1)) << "copied in without the lock";

    ASSERT_TRUE(sem_post_once());
    EXPECT_EQ(writer.wait(), exited(0));
    EXPECT_EQ(writer.out(), block_lines("arr", counting(1)));
    EXPECT_EQ(sem_value(), "1");
}

// ---- Any reader shows what any writer left last ----

struct HandOverCase {
    const char *name;
    const char *writer, *writer_input;
    const char *reader;
    bool clears;   // the reader zeroes the block
    const char *sem_after;
};
void PrintTo(const HandOverCase &c, std::ostream *os) { *os << c.name; }

class HandOver : public Shm, public testing::WithParamInterface<HandOverCase> {};

TEST_P(HandOver, ReaderPrintsTheWritersValuesAndRemovesTheObject)
{
    const auto &c = GetParam();
    const auto writer = run({program(c.writer)}, c.writer_input);
    EXPECT_EQ(writer.exit, exited(0));
    EXPECT_EQ(read_block(), counting(1));

    const int fd = shm_open(shm_name, O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    const auto reader = run({program(c.reader)});
    EXPECT_EQ(reader.out, block_lines("buf", counting(1)));
    EXPECT_EQ(reader.err, "");
    EXPECT_EQ(reader.exit, exited(0));
    EXPECT_FALSE(shm_exists());
    Block left{};
    EXPECT_EQ(pread(fd, left.data(), sizeof left, 0), static_cast<ssize_t>(sizeof left));
    close(fd);
    EXPECT_EQ(left, c.clears ? Block{} : counting(1));

    // A second run finds nothing and touches nothing.
    const auto again = run({program(c.reader)});
    EXPECT_EQ(again.out, no_object);
    EXPECT_EQ(again.exit, exited(1));
    EXPECT_FALSE(shm_exists());
    EXPECT_EQ(sem_value(), c.sem_after);
}

INSTANTIATE_TEST_SUITE_P(
    , HandOver,
    testing::Values(HandOverCase{"plain_pair", "plain_writer", "", "plain_reader", false, "none"},
                    HandOverCase{"plain_writer_guarded_reader", "plain_writer", "", "guarded_reader",
                                 true, "1"},
                    HandOverCase{"guarded_writer_plain_reader", "guarded_writer", "\n",
                                 "plain_reader", false, "1"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Shm, PlainReaderWhileGuardedWriterWaitsLeavesTheValues)
{
    Proc writer({program("guarded_writer")});
    ASSERT_TRUE(wait_block(counting(1)));

    const auto reader = run({program("plain_reader")});
    EXPECT_EQ(reader.out, block_lines("buf", counting(1)));
    EXPECT_EQ(reader.exit, exited(0));
    EXPECT_FALSE(shm_exists());

    writer.send("\n");
    EXPECT_EQ(writer.wait(), exited(0));
    EXPECT_EQ(writer.out(), block_lines("arr", counting(1)));
    EXPECT_EQ(sem_value(), "1");
}

// ---- A creating program reuses the object that is there ----

struct ReuseCase {
    const char *program, *input, *out;
    bool writes;   // the run puts 1 to 10 into the block
};
void PrintTo(const ReuseCase &c, std::ostream *os) { *os << c.program; }

class Reuse : public Shm, public testing::WithParamInterface<ReuseCase> {};

TEST_P(Reuse, KeepsTheObjectAndItsContentsUntilItWrites)
{
    const auto &c = GetParam();
    make_object(filled(7, 7));
    const ino_t before = object_inode();

    const auto r = run({program(c.program)}, c.input);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit, exited(0));
    EXPECT_EQ(object_inode(), before) << "a new object was made";
    EXPECT_EQ(object_size(), 4096);
    EXPECT_EQ(read_block(), c.writes ? counting(1) : filled(7, 7));
}

const std::string arr_one_to_ten = block_lines("arr", counting(1));

INSTANTIATE_TEST_SUITE_P(
    , Reuse,
    testing::Values(ReuseCase{"guarded_writer", "\n", arr_one_to_ten.c_str(), true},
                    ReuseCase{"plain_writer", "", "", true},
                    ReuseCase{"turn_entry", "", "enter arr[0] value :", false}),
    [](const auto &info) { return std::string(info.param.program); });

// ---- Programs left without a usable object ----

struct NoObjectCase {
    const char *program;
    const char *sem_after;   // the readers of the semaphore pairs create it
};
void PrintTo(const NoObjectCase &c, std::ostream *os) { *os << c.program; }

class Readers : public Shm, public testing::WithParamInterface<NoObjectCase> {};

TEST_P(Readers, WithoutTheObjectReportAndEndWithStatusOne)
{
    const auto r = run({program(GetParam().program)});
    EXPECT_EQ(r.out, no_object);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit, exited(1));
    EXPECT_FALSE(shm_exists());
    EXPECT_EQ(sem_value(), GetParam().sem_after);
}

// An object shorter than the block (a writer that died before sizing it)
// cannot be read through a mapping: touching it past its end would fault.
TEST_P(Readers, ObjectShorterThanTheBlockIsNotTouched)
{
    make_object(counting(1), 20);
    const auto r = run({program(GetParam().program)});
    EXPECT_EQ(r.out, "mmap error\n");
    EXPECT_EQ(r.exit, exited(1));
    EXPECT_EQ(object_size(), 20);
    Block b{};
    const int fd = shm_open(shm_name, O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pread(fd, b.data(), sizeof b, 0), 20);
    close(fd);
    EXPECT_EQ(b, (Block{1, 2, 3, 4, 5, 0, 0, 0, 0, 0}));
}

// Something else under the name: shm_open fails, the cascade of
// messages follows, and nothing is touched.
TEST_P(Readers, NameTakenByADirectory)
{
    ASSERT_EQ(mkdir(shm_path, 0755), 0);
    const auto r = run({program(GetParam().program)});
    EXPECT_EQ(r.out, no_object);
    EXPECT_EQ(r.exit, exited(1));
}

INSTANTIATE_TEST_SUITE_P(, Readers,
                         testing::Values(NoObjectCase{"guarded_reader", "1"},
                                         NoObjectCase{"plain_reader", "none"},
                                         NoObjectCase{"turn_answer", "1"}),
                         [](const auto &info) { return std::string(info.param.program); });

class Writers : public Shm, public testing::WithParamInterface<const char *> {};

TEST_P(Writers, NameTakenByADirectory)
{
    ASSERT_EQ(mkdir(shm_path, 0755), 0);
    const auto r = run({program(GetParam())});
    EXPECT_EQ(r.out, "shm_open error\nftruncate error\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit, exited(1));
}

INSTANTIATE_TEST_SUITE_P(, Writers, testing::Values("guarded_writer", "plain_writer", "turn_entry"));

// A file-size limit makes ftruncate fail (with SIGXFSZ ignored, as the
// limit inherits it): a new object stays empty and is not written; one
// that already holds the block is used.
struct SizeLimitCase {
    const char *name, *program, *input;
    off_t existing;   // size of the object made beforehand, 0: none
    const char *out;
    int status;
    off_t size_after;
    bool writes;
};
void PrintTo(const SizeLimitCase &c, std::ostream *os) { *os << c.name; }

class SizeLimit : public Shm, public testing::WithParamInterface<SizeLimitCase> {};

TEST_P(SizeLimit, FailedFtruncate)
{
    const auto &c = GetParam();
    if (access("/usr/bin/prlimit", X_OK) != 0)
        GTEST_SKIP() << "prlimit (util-linux) is missing";
    if (c.existing > 0)
        make_object(filled(7, 7), c.existing);
    // Made beforehand: under the limit, creating it would fail too.
    ASSERT_TRUE(sem_create(1));
    signal(SIGXFSZ, SIG_IGN);
    Options limited;
    limited.program_at = 2;
    const auto r = run({"/usr/bin/prlimit", "--fsize=0", program(c.program)}, c.input, limited);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit, exited(c.status));
    EXPECT_EQ(object_size(), c.size_after);
    const auto b = read_block();
    if (c.writes) {
        EXPECT_EQ(b, counting(1));
    } else if (c.size_after >= 40) {
        EXPECT_EQ(b, filled(7, 7));
    }
}

const std::string ftruncate_then_arr = "ftruncate error\n" + block_lines("arr", counting(1));

INSTANTIATE_TEST_SUITE_P(
    , SizeLimit,
    testing::Values(
        SizeLimitCase{"guarded_writer_new", "guarded_writer", "", 0, "ftruncate error\n", 1, 0, false},
        SizeLimitCase{"plain_writer_new", "plain_writer", "", 0, "ftruncate error\n", 1, 0, false},
        SizeLimitCase{"turn_entry_new", "turn_entry", "", 0, "ftruncate error\n", 1, 0, false},
        SizeLimitCase{"plain_writer_short", "plain_writer", "", 20, "ftruncate error\n", 1, 20, false},
        SizeLimitCase{"guarded_writer_holds_block", "guarded_writer", "\n", 100,
                      ftruncate_then_arr.c_str(), 0, 100, true},
        SizeLimitCase{"plain_writer_holds_block", "plain_writer", "", 100, "ftruncate error\n", 0, 100,
                      true},
        SizeLimitCase{"plain_writer_full_size", "plain_writer", "", 4096, "", 0, 4096, true}),
    [](const auto &info) { return std::string(info.param.name); });

// Something else under the semaphore's name: the guarded pair has no lock
// and does nothing; the turn-taking pair never uses it and goes on.
struct NoSemCase {
    const char *program;
    bool object_before;
    Block block_before;
    const char *input;
    std::string out;
    int status;
    std::optional<Block> block_after;
};
void PrintTo(const NoSemCase &c, std::ostream *os) { *os << c.program; }

class NoSemaphore : public Shm, public testing::WithParamInterface<NoSemCase> {};

TEST_P(NoSemaphore, ReportsSemOpen)
{
    const auto &c = GetParam();
    ASSERT_EQ(mkdir(sem_path, 0755), 0);
    if (c.object_before)
        make_object(c.block_before);
    const auto r = run({program(c.program)}, c.input);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit, exited(c.status));
    EXPECT_EQ(read_block(), c.block_after);
}

INSTANTIATE_TEST_SUITE_P(
    , NoSemaphore,
    testing::Values(
        NoSemCase{"guarded_writer", false, {}, "", "sem_open error\n", 1, Block{}},
        NoSemCase{"guarded_reader", true, counting(1), "", "sem_open error\n", 1, counting(1)},
        NoSemCase{"turn_entry", false, {}, "4\n",
                  "sem_open error\n" + entry_prompt + "*(memaddr) = 4\n" + entry_prompt, 0,
                  filled(4, 0)},
        NoSemCase{"turn_answer", true, filled(1, 0), "\n",
                  "sem_open error\n" + answer_prompt + "1\n" + memaddr_lines(filled(1, 20)) +
                      answer_prompt,
                  0, filled(1, 20)}),
    [](const auto &info) { return std::string(info.param.program); });

// ---- The turn-taking pair ----

// The typical sequence: entry 1, answer, entry 0, answer.
TEST_F(Shm, TurnTakingSequence)
{
    Proc entry({program("turn_entry")});
    ASSERT_TRUE(entry.expect(entry_prompt));
    EXPECT_EQ(read_block(), Block{});
    Proc answer({program("turn_answer")});
    ASSERT_TRUE(answer.expect(answer_prompt));

    entry.send("1\n");
    ASSERT_TRUE(entry.expect("*(memaddr) = 1\n" + entry_prompt));
    EXPECT_EQ(read_block(), filled(1, 0));

    // The answer writes back its copy from before the entry: element 0
    // goes back to 0.
    answer.send("\n");
    ASSERT_TRUE(answer.expect("1\n" + memaddr_lines(filled(0, 20)) + answer_prompt));
    EXPECT_EQ(read_block(), filled(0, 20));

    entry.send("0\n");
    ASSERT_TRUE(entry.expect(memaddr_lines(filled(0, 10)) + entry_prompt));
    EXPECT_EQ(read_block(), filled(0, 10));

    answer.send("\n");
    ASSERT_TRUE(answer.expect("0\n*(memaddr) = 0\n" + answer_prompt));
    EXPECT_EQ(read_block(), filled(0, 10));

    // Neither ends by itself; at the end of their input both do.
    EXPECT_TRUE(entry.running());
    EXPECT_TRUE(answer.running());
    entry.close_stdin();
    answer.close_stdin();
    EXPECT_EQ(entry.wait(), exited(0));
    EXPECT_EQ(answer.wait(), exited(0));
    EXPECT_EQ(entry.out(), entry_prompt + "*(memaddr) = 1\n" + entry_prompt +
                               memaddr_lines(filled(0, 10)) + entry_prompt);
    EXPECT_EQ(answer.out(), answer_prompt + "1\n" + memaddr_lines(filled(0, 20)) + answer_prompt +
                                "0\n*(memaddr) = 0\n" + answer_prompt);
    EXPECT_EQ(entry.err() + answer.err(), "");
    EXPECT_TRUE(shm_exists()) << "the turn-taking pair never removes the object";
    EXPECT_EQ(sem_value(), "1") << "opened, never taken";
}

// A number other than 0 and 1 changes element 0 only, and the answer only
// shows it.
TEST_F(Shm, TurnAnswerShowsOtherNumbers)
{
    Proc entry({program("turn_entry")});
    ASSERT_TRUE(entry.expect(entry_prompt));
    Proc answer({program("turn_answer")});
    ASSERT_TRUE(answer.expect(answer_prompt));

    for (const std::int32_t v : {5, -3}) {
        const std::string n = std::to_string(v);
        entry.send(n + "\n");
        ASSERT_TRUE(entry.expect("*(memaddr) = " + n + "\n" + entry_prompt));
        answer.send("\n");
        ASSERT_TRUE(answer.expect(n + "\n*(memaddr) = " + n + "\n" + answer_prompt));
        EXPECT_EQ(read_block(), filled(v, 0));
    }
}

// A copy taken after 1 was entered keeps element 0 at 1, so every Enter
// answers again; so does a block that a writer left (1 to 10).
struct AnswerAgainCase {
    const char *name;
    const char *writer;   // run first, or nullptr
    const char *entered;  // typed in turn_entry before turn_answer starts, or nullptr
    Block block_after;
};
void PrintTo(const AnswerAgainCase &c, std::ostream *os) { *os << c.name; }

class AnswerAgain : public Shm, public testing::WithParamInterface<AnswerAgainCase> {};

TEST_P(AnswerAgain, EveryEnterAnswers)
{
    const auto &c = GetParam();
    if (c.writer != nullptr) {
        EXPECT_EQ(run({program(c.writer)}).exit, exited(0));
    }
    Proc entry({program("turn_entry")});
    ASSERT_TRUE(entry.expect(entry_prompt));
    if (c.entered != nullptr) {
        entry.send(std::string(c.entered) + "\n");
        ASSERT_TRUE(entry.expect(entry_prompt));
    }
    Proc answer({program("turn_answer")});
    ASSERT_TRUE(answer.expect(answer_prompt));
    for (int round = 0; round < 2; ++round) {
        answer.send("\n");
        ASSERT_TRUE(answer.expect("1\n" + memaddr_lines(c.block_after) + answer_prompt));
        EXPECT_EQ(read_block(), c.block_after);
    }
    answer.close_stdin();
    EXPECT_EQ(answer.wait(), exited(0));
    EXPECT_EQ(answer.out(), answer_prompt + "1\n" + memaddr_lines(c.block_after) + answer_prompt +
                                "1\n" + memaddr_lines(c.block_after) + answer_prompt);
}

INSTANTIATE_TEST_SUITE_P(
    , AnswerAgain,
    testing::Values(AnswerAgainCase{"entered_one", nullptr, "1", filled(1, 20)},
                    AnswerAgainCase{"over_plain_writer", "plain_writer", nullptr, filled(1, 20)}),
    [](const auto &info) { return std::string(info.param.name); });

// What turn_entry makes of its input: only numbers in the range of the
// block's integers are stored; anything else is skipped.
struct EntryInputCase {
    const char *name, *input;
    std::vector<std::string> after_prompts;   // what follows each prompt
    Block block_after;
};
void PrintTo(const EntryInputCase &c, std::ostream *os) { *os << c.name; }

class EntryInput : public Shm, public testing::WithParamInterface<EntryInputCase> {};

TEST_P(EntryInput, StoresOnlyNumbers)
{
    const auto &c = GetParam();
    const auto r = run({program("turn_entry")}, c.input);
    std::string want;
    for (const auto &s : c.after_prompts)
        want += entry_prompt + s;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit, exited(0));
    EXPECT_EQ(read_block(), c.block_after);
}

INSTANTIATE_TEST_SUITE_P(
    , EntryInput,
    testing::Values(
        EntryInputCase{"end_of_input", "", {""}, Block{}},
        EntryInputCase{"zero", "0\n", {memaddr_lines(filled(0, 10)), ""}, filled(0, 10)},
        EntryInputCase{"zero_after_number", "9\n0\n",
                       {"*(memaddr) = 9\n", memaddr_lines(filled(0, 10)), ""}, filled(0, 10)},
        EntryInputCase{"word", "abc\n7\n", {"", "*(memaddr) = 7\n", ""}, filled(7, 0)},
        EntryInputCase{"out_of_range", "99999999999 -2147483649\n2147483647\n-2147483648\n",
                       {"", "", "*(memaddr) = 2147483647\n", "*(memaddr) = -2147483648\n", ""},
                       filled(-2147483647 - 1, 0)},
        EntryInputCase{"number_then_word", "12abc\n", {"*(memaddr) = 12\n", "", ""}, filled(12, 0)},
        EntryInputCase{"lone_sign", "-\n5\n", {"", "*(memaddr) = 5\n", ""}, filled(5, 0)},
        EntryInputCase{"several_on_a_line", " 3 4\n", {"*(memaddr) = 3\n", "*(memaddr) = 4\n", ""},
                       filled(4, 0)},
        EntryInputCase{"no_newline_at_end", "8", {"*(memaddr) = 8\n", ""}, filled(8, 0)}),
    [](const auto &info) { return std::string(info.param.name); });

// turn_answer reads one character per cycle and ends at the end of input.
struct AnswerInputCase {
    const char *name, *input;
    std::string out;
};
void PrintTo(const AnswerInputCase &c, std::ostream *os) { *os << c.name; }

class AnswerInput : public Shm, public testing::WithParamInterface<AnswerInputCase> {};

TEST_P(AnswerInput, OneCycleACharacter)
{
    make_object(filled(2, 0));
    const auto r = run({program("turn_answer")}, GetParam().input);
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.exit, exited(0));
    EXPECT_EQ(read_block(), filled(2, 0));
}

const std::string shows_two = "2\n*(memaddr) = 2\n" + answer_prompt;

INSTANTIATE_TEST_SUITE_P(
    , AnswerInput,
    testing::Values(AnswerInputCase{"end_of_input", "", answer_prompt},
                    AnswerInputCase{"one_enter", "\n", answer_prompt + shows_two},
                    AnswerInputCase{"word_and_enter", "ab\n",
                                    answer_prompt + shows_two + shows_two + shows_two}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

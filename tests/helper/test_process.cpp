// The built helper driven over its control port, as a front end drives it. Runs inside a
// network namespace of its own (see tests/netns-run).

#include "support/process.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace tidewren::test {
namespace {

// Compared in full with standard error wherever the command line is unusable. The help text on
// standard output starts with the same line, so a change here affects both.
const std::string usage = "usage: tidewren-helper --control-port <u16> | --control-fd <fd>\n";

// Built from the number, not from the argument's spelling: "+41001" is reported as port=41001, and
// 0 stays port=0 although the kernel picks another port.
std::string ready_line(int port) {
    return "tidewren-helper ready port=" + std::to_string(port);
}

// A helper started on `port`, its readiness line read.
struct Started {
    explicit Started(std::uint16_t port, const std::string& binary = TIDEWREN_SCRIPTED_HELPER)
        : process(binary, {"--control-port", std::to_string(port)}) {
        EXPECT_EQ(ready_line(port), process.stdout_line().value_or("<none>"));
    }
    Process process;
};

// Covers unusable syntax and also descriptors that parse well but cannot serve: 1 is a pipe here
// and 999 is not open. All of them end the same way, with status 2, the usage line on standard
// error and nothing on standard output, so no readiness line was written either.
TEST(CommandLine, UnusableControlPortGivesUsageAndStatus2) {
    const std::vector<std::vector<std::string>> cases{
        {},
        {"--control-port"},
        {"--control-port", "65536"},
        {"--control-port", "-1"},
        {"--control-port", "8080x"},
        {"--control-port", ""},
        {"--control-port=8080"},
        {"--port", "8080"},
        {"--control-fd"},
        {"--control-fd", "x"},
        {"--control-fd", "-3"},
        {"--control-fd=3"},
        {"--control-fd", "1"},    // standard output, a pipe
        {"--control-fd", "999"},  // not open
        {"--control-fd", "bad", "--control-port", "41000"},  // the first option decides
        {"--control-port", "--version"},                     // a value, not the option
    };
    for (const auto& args : cases) {
        Process helper(TIDEWREN_HELPER, args);
        EXPECT_EQ(2, helper.wait());
        EXPECT_EQ(usage, helper.stderr_text());
        EXPECT_EQ("", helper.stdout_rest());
    }
}

// --version and --help anywhere on the line answer on standard output and start nothing.
TEST(CommandLine, VersionAndHelp) {
    const std::string version = std::string("tidewren-helper ") + TIDEWREN_VERSION + "\n";
    const std::string help = usage + "A front end starts it and drives it over the control connection; "
                                     "see tidewren-helper(1).\n";
    // Asking for the version or the help wins over the control options, even over an unusable one:
    // "--control-fd bad" alone would give status 2, but with "--version" behind it the status is
    // 0.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--version"}, version},
        {{"--control-port", "41002", "--version"}, version},
        {{"--control-fd", "bad", "--version"}, version},
        {{"--help"}, help},
        {{"-h", "--control-port", "41002"}, help},
    };
    for (const auto& [args, shown] : cases) {
        Process helper(TIDEWREN_HELPER, args);
        EXPECT_EQ(0, helper.wait());
        EXPECT_EQ(shown, helper.stdout_rest());
        EXPECT_EQ("", helper.stderr_text());
    }
}

// No controller connects in these rows, so the readiness line is the only thing checked. With
// 41002 and 41003 both given, the line must name 41002.
TEST(CommandLine, AcceptedForms) {
    struct Case {
        std::vector<std::string> args;
        std::string ready;
    };
    const std::vector<Case> cases{
        {{"--control-port", "+41001"}, ready_line(41001)},
        {{"--control-port", "41002", "--control-port", "41003"}, ready_line(41002)},
        {{"ignored", "--control-port", "41004", "also-ignored"}, ready_line(41004)},
        {{"--control-port", "0"}, ready_line(0)},  // an ephemeral port, reported as given
    };
    for (const auto& c : cases) {
        Process helper(TIDEWREN_HELPER, c.args);
        EXPECT_EQ(c.ready, helper.stdout_line().value_or("<none>"));
    }
}

TEST(CommandLine, BindFailureGivesStatus2) {
    // Listens on the very address and port the helper is about to ask for, so the helper's bind
    // fails although its command line is fine. It has to stay open until the helper has exited.
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(41010);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, ::listen(blocker, 1));

    Process helper(TIDEWREN_HELPER, {"--control-port", "41010"});
    EXPECT_EQ(2, helper.wait());
    const auto err = helper.stderr_text();
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    // The rest of the line is left open and printed if the check fails.
    EXPECT_EQ(0u, err.rfind("bind 127.0.0.1:41010: ", 0)) << err;
    EXPECT_EQ('\n', err.back());
    EXPECT_EQ("", helper.stdout_rest());
    ::close(blocker);
}

TEST(CommandLine, NoControllerWithin30SecondsExitsQuietly) {
    Started helper(41011);
    // The limit leaves 15 s beyond the helper's own 30 s, so a slow machine does not fail the
    // test. Running out of time without a controller counts as a normal end, with status 0.
    EXPECT_EQ(0, helper.process.wait(45s));
    EXPECT_EQ("", helper.process.stderr_text());
    EXPECT_EQ("", helper.process.stdout_rest());
}

// Whatever goes wrong before the session has started, the front end gets one error event, then the
// end of the stream, and the helper exits with status 1 without writing to standard error. The
// scripted helper serves the rows about the command itself, the real one those about directories
// and the PIN.
TEST(Handshake, FailuresAnswerWithOneErrorEventAndStatus1) {
    struct Case {
        std::string binary;
        std::string sent;  // then the client half-closes
        std::string event;
    };
    const std::string start = start_line("Desk");
    const std::vector<Case> cases{
        {TIDEWREN_SCRIPTED_HELPER, "", R"({"type":"error","message":"connection closed before start command"})"},
        {TIDEWREN_SCRIPTED_HELPER, "{}\n",
         R"({"type":"error","message":"bad start command: missing field `cmd` at line 1 column 2"})"},
        {TIDEWREN_SCRIPTED_HELPER,
         R"({"cmd":"Start","alias":"a","deviceModel":"m","deviceType":"t","dataDir":"d","downloadDir":"l"})" "\n",
         R"({"type":"error","message":"first command must be \"start\""})"},
        {TIDEWREN_SCRIPTED_HELPER, "\xff\xfe\n",
         R"({"type":"error","message":"read error: stream did not contain valid UTF-8"})"},
        {TIDEWREN_SCRIPTED_HELPER, "hello\n",
         R"({"type":"error","message":"bad start command: expected value at line 1 column 1"})"},
        {TIDEWREN_SCRIPTED_HELPER, start_line("refuse", "/no/such/dir"),
         R"({"type":"error","message":"dataDir: /no/such/dir"})"},
        {TIDEWREN_HELPER, start_line("Desk", "/etc/hostname/data"), R"({"type":"error","message":"dataDir: Not a directory"})"},
        // A NUL would cut the path short, to another directory.
        {TIDEWREN_HELPER, start_line("Desk", "/tmp/tw-nul\\u0000/etc"),
         R"({"type":"error","message":"dataDir: contains a NUL character"})"},
        {TIDEWREN_HELPER,
         R"({"cmd":"start","alias":"a","deviceModel":"m","deviceType":"t","dataDir":"/tmp/tw-nul","downloadDir":"/tmp/tw-nul\u0000x"})" "\n",
         R"({"type":"error","message":"downloadDir: contains a NUL character"})"},
        // An empty PIN would let in whoever gives an empty one.
        {TIDEWREN_HELPER,
         R"({"cmd":"start","alias":"a","deviceModel":"m","deviceType":"t","dataDir":"/tmp/tw-pin","downloadDir":"/tmp/tw-pin","pin":""})" "\n",
         R"({"type":"error","message":"pin: the PIN is empty"})"},
    };
    std::uint16_t port = 41020;
    for (const auto& c : cases) {
        // The port is raised before use, so the rows take 41021, 41022 and so on. No row has to
        // bind a port that the row before it has just used.
        Started helper(++port, c.binary);
        LineClient client(port);
        ASSERT_TRUE(client.connected());
        client.send(c.sent);
        // For the first row, which sends nothing, this half-close is the whole input. The reading
        // side stays open, as the error event still has to come back.
        client.shutdown_write();
        // Comparing the full list proves that there is one event and nothing after it. A timeout
        // is turned into a line of its own, so it cannot pass for an empty answer.
        EXPECT_EQ(std::vector<std::string>{c.event}, client.read_to_end().value_or(std::vector<std::string>{"<timeout>"}))
            << c.sent;
        EXPECT_EQ(1, helper.process.wait());
        EXPECT_EQ("", helper.process.stderr_text());
    }
}

// A process of another user (uid 65534, the way another local user would, watching for a
// new helper and its port) connects to the control port first and tries to start the
// helper: its connection is closed before anything is read from it, and the front end
// that connects next is served as usual.
TEST(ControlPort, AConnectionOfAnotherUserIsClosedUnreadAndTheFrontEndIsServedAfterIt) {
    ::setenv("TIDEWREN_LOG", "debug", 1);
    // The helper takes over the environment as it is when it starts, so the variable is set around
    // this line alone. Helpers started later must not log, since other tests expect their standard
    // error to be empty.
    Started helper(41070, TIDEWREN_HELPER);
    ::unsetenv("TIDEWREN_LOG");
    auto start = start_line("Intruder", "/tmp/tw-intruder");
    // The line becomes a single-quoted argument of a shell command below. Its JSON holds double
    // quotes but no single ones, so it passes through unchanged.
    start.pop_back();  // the newline
    // Changing to another uid takes root, so this test has to run as root. The log check at its
    // end relies on the same when it expects uid 0 for the helper.
    const auto refused = run_command("setpriv --reuid 65534 --regid 65534 --clear-groups /usr/bin/python3 " +
                                     std::string(TIDEWREN_CONTROL_INTRUDER) + " 41070 '" + start + "'");
    EXPECT_EQ(0, refused.status) << refused.output;
    EXPECT_EQ("closed:\n", refused.output);
    // Nothing of the intruder's start took place.
    EXPECT_NE(0, run_command("test -e /tmp/tw-intruder").status);

    LineClient client(41070);
    ASSERT_TRUE(client.connected());
    // The same helper process must still accept a start: a refused connection does not count as
    // its one controller.
    client.send(start_line("Desk", "/tmp/tw-after-intruder"));
    EXPECT_EQ(R"({"type":"started","alias":"Desk","port":53318})", client.read_line().value_or("<none>"));
    client.send("{\"cmd\":\"status\"}\n{\"cmd\":\"stop\"}\n");
    const auto lines = client.read_to_end();
    ASSERT_TRUE(lines.has_value());
    // Only the status is answered. The stop adds no event of its own, it just ends the stream.
    ASSERT_EQ(1u, lines->size());
    EXPECT_EQ(0u, lines->front().find(R"({"type":"status","running":true,"alias":"Desk")"));
    EXPECT_EQ(0, helper.process.wait());
    // The refusal is in the helper's log (standard error only because TIDEWREN_LOG asks).
    const auto log = helper.process.stderr_text();
    // The port at the end of this message belongs to the other process's socket and differs from
    // run to run, so the text is matched only up to it.
    EXPECT_NE(std::string::npos, log.find("WARN tidewren::helper: Refusing the control connection from port ")) << log;
    EXPECT_NE(std::string::npos, log.find("it belongs to uid 65534, this helper runs as uid 0")) << log;
    run_command("rm -rf /tmp/tw-after-intruder");
}

// One end of a socketpair, inherited by the helper: the control connection from the start.
struct SocketPair {
    SocketPair() {
        int ends[2];
        // Both ends start out close-on-exec, and the flag is then cleared on the helper's end
        // alone. If the helper inherited our end too, it would hold both sides itself and never
        // see the end of the stream when the test closes its side.
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
        ours = ends[0];
        helpers = ends[1];
        // Only the helper's end is inherited.
        ::fcntl(helpers, F_SETFD, 0);
    }
    // Closes only the helper's end, and only if it was not handed over. Our end is left alone,
    // because the tests pass it on to a LineClient through AdoptFd.
    ~SocketPair() {
        if (helpers >= 0)
            ::close(helpers);
    }
    // Once the helper runs: only the helper holds its end, so its exit ends the stream.
    void handed_over() {
        ::close(helpers);
        // Marks the end as closed. Otherwise the destructor would close the same number again,
        // which by then may belong to another descriptor.
        helpers = -1;
    }
    int ours = -1;
    int helpers = -1;
};

TEST(ControlFd, ASocketpairDrivesAFullStartStatusStopWithoutReadinessLine) {
    SocketPair pair;
    Process helper(TIDEWREN_HELPER, {"--control-fd", std::to_string(pair.helpers)});
    // Has to come after the helper's start, which needs the descriptor open, and before the final
    // read: as long as the test holds a copy of this end, the helper's exit does not end the
    // stream and read_to_end finds no end.
    pair.handed_over();
    LineClient client(AdoptFd{pair.ours});
    client.send(start_line("Desk", "/tmp/tw-control-fd"));
    EXPECT_EQ(R"({"type":"started","alias":"Desk","port":53318})", client.read_line().value_or("<none>"));
    client.send("{\"cmd\":\"status\"}\n");
    // A pattern, because the fingerprint of the real service is not known in advance; just its
    // form, 64 upper-case hex digits, is fixed. The empty address list and the multicast error
    // come from the network namespace, which offers no usable interface.
    EXPECT_TRUE(std::regex_match(client.read_line().value_or("<none>"),
                                 std::regex(R"(\{"type":"status","running":true,"alias":"Desk","port":53318,"localIps":\[\],)"
                                            R"("multicastError":"No network interface available for multicast on port 53317",)"
                                            R"("fingerprint":"[0-9A-F]{64}"\})")));
    client.send("{\"cmd\":\"list_devices\"}\n{\"cmd\":\"stop\"}\n");
    const auto lines = client.read_to_end();
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(std::vector<std::string>{R"({"type":"devices","devices":[]})"}, *lines);
    EXPECT_EQ(0, helper.wait());
    // With a descriptor there is no readiness line: the connection exists from the start, so
    // nobody has to be told when to connect.
    EXPECT_EQ("", helper.stdout_rest());
    EXPECT_EQ("", helper.stderr_text());
    run_command("rm -rf /tmp/tw-control-fd");
}

// Repeats two endings of the control port over a socketpair. Each block has its own pair and
// helper, which are gone before the next block begins.
TEST(ControlFd, HandshakeFailuresAndTheEndOfTheConnectionAsOnTheControlPort) {
    {
        SocketPair pair;
        Process helper(TIDEWREN_SCRIPTED_HELPER, {"--control-fd", std::to_string(pair.helpers)});
        pair.handed_over();
        LineClient client(AdoptFd{pair.ours});
        client.send("{}\n");
        EXPECT_EQ(std::vector<std::string>{R"({"type":"error","message":"bad start command: missing field `cmd` at line 1 column 2"})"},
                  client.read_to_end().value_or(std::vector<std::string>{"<timeout>"}));
        EXPECT_EQ(1, helper.wait());
    }
    {
        SocketPair pair;
        Process helper(TIDEWREN_SCRIPTED_HELPER, {"--control-fd", std::to_string(pair.helpers)});
        pair.handed_over();
        LineClient client(AdoptFd{pair.ours});
        client.send(start_line("Desk"));
        EXPECT_EQ(R"({"type":"started","alias":"Desk","port":53318})", client.read_line().value_or("<none>"));
        client.close();  // the front end goes away
        // Losing the front end after "started" is a normal end with status 0, whereas an input
        // that ends before the start command gives an error event and status 1.
        EXPECT_EQ(0, helper.wait());
        EXPECT_EQ("", helper.stdout_rest());
    }
}

// A connected TCP socket serves as well as a socketpair's end.
TEST(ControlFd, AConnectedTcpSocketServesToo) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(41080);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(listener, 1));
    // Connects before accept is called, in the same thread. That works because the kernel
    // completes the connection from the listen backlog.
    LineClient client(41080);
    ASSERT_TRUE(client.connected());
    const int accepted = ::accept(listener, nullptr, nullptr);  // inherited: no close-on-exec
    ASSERT_LE(0, accepted);
    ::close(listener);
    Process helper(TIDEWREN_SCRIPTED_HELPER, {"--control-fd", std::to_string(accepted)});
    ::close(accepted);
    // All three commands go out at once, so the helper may read them together with the start line.
    // What lies behind the first newline must be kept for the session, or the device list would be
    // missing.
    client.send(start_line("Desk") + "{\"cmd\":\"list_devices\"}\n{\"cmd\":\"stop\"}\n");
    EXPECT_EQ((std::vector<std::string>{R"({"type":"started","alias":"Desk","port":53318})",
                                        R"({"type":"devices","devices":[]})"}),
              client.read_to_end().value_or(std::vector<std::string>{"<timeout>"}));
    EXPECT_EQ(0, helper.wait());
    EXPECT_EQ("", helper.stdout_rest());
}

// Neither a socket that is not connected nor a datagram socket is a control connection.
TEST(ControlFd, ADescriptorThatIsNoConnectedStreamIsAUsageError) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t)));
    ASSERT_EQ(0, ::listen(listener, 1));
    int datagram[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_DGRAM, 0, datagram));
    // These descriptors are made without close-on-exec, so the helper really inherits them. With
    // the flag set it would find a closed number and print the usage for that reason, and the
    // socket's type and state would go untested.
    for (const int fd : {listener, datagram[0]}) {
        Process helper(TIDEWREN_HELPER, {"--control-fd", std::to_string(fd)});
        EXPECT_EQ(2, helper.wait());
        EXPECT_EQ(usage, helper.stderr_text());
        EXPECT_EQ("", helper.stdout_rest());
    }
    // datagram[1] is never offered to a helper. It stays open until here so that datagram[0] is
    // connected, and its type alone makes it unusable.
    for (const int fd : {listener, datagram[0], datagram[1]})
        ::close(fd);
}

// Gives each test a fresh scripted helper whose session has already started, with the "started"
// event read. The next line a test reads therefore answers its own commands.
class Running : public ::testing::Test {
protected:
    static constexpr std::uint16_t port = 41050;
    // Declared before the client because members are initialized in this order: the helper must be
    // listening before the client connects. Destruction runs the other way, so the client goes
    // first.
    Started helper{port};
    LineClient client{port};

    void SetUp() override {
        // A fatal failure in SetUp skips the test body, so no test runs on a connection that never
        // started.
        ASSERT_TRUE(client.connected());
        client.send(start_line("Desk"));
        ASSERT_EQ(R"({"type":"started","alias":"Desk","port":53318})", client.read_line().value_or("<none>"));
    }
};

// Sends good and bad lines mixed and reads the answers in one sequence. Bad lines get no event, so
// one that was wrongly accepted shows up as an extra line that shifts everything behind it.
TEST_F(Running, CommandsAreAnsweredInOrderAndBadLinesIgnored) {
    client.send("{\"cmd\":\"list_devices\"}\r\n");
    client.send("not json\n");
    client.send(R"({"cmd":"status","cmd":"status"})" "\n");           // duplicate field
    client.send(R"({"cmd":"status"} {"cmd":"status"})" "\n");         // trailing value
    client.send(R"({"cmd":"unknown"})" "\n");
    client.send(start_line("Again"));                                  // a second start is unknown
    client.send(R"({"cmd":"send","fingerprint":"F"})" "\n");          // lacks paths
    client.send(R"({"cmd":"send","fingerprint":null,"paths":["a"]})" "\n");
    client.send(R"({"cmd":"accept"})" "\n");                           // lacks sessionId
    client.send(R"({"cmd":"STATUS"})" "\n");                           // names are case-sensitive
    client.send(R"({"cmd":"status","unknown":{"a":[1,2]}})" "\r\n");
    // A command may also come as an array, with the command name first and its session id next.
    // This one is answered for "s-1", so the nulls behind it do no harm.
    client.send(R"(["accept","s-1",null,null])" "\n");
    // Two paths give a total of 2. The scripted service reports p1 with 0 done and p2 with 1 done,
    // then a "send_end" that carries the fingerprint "F" in its error field and 2 files sent.
    client.send(R"({"cmd":"send","fingerprint":"F","paths":["p1","p2"]})" "\n");
    client.send(R"({"cmd":"cancel_send"})" "\n");
    client.send(R"({"cmd":"add_device"})" "\n");                       // lacks host
    // 70000 must drop the whole line. Cut to 16 bits it would become 4464 and be answered as a
    // valid port.
    client.send(R"({"cmd":"add_device","host":"h","port":70000})" "\n");  // no u16: a bad line
    // Without a port the command is still valid. The scripted service reports the absent value as
    // 0, which sets it apart from the 53320 of the next line.
    client.send(R"({"cmd":"add_device","host":"10.0.0.2"})" "\n");
    client.send(R"({"cmd":"add_device","host":"h","port":53320})" "\n");
    client.send(R"({"cmd":"forget_device"})" "\n");                    // lacks fingerprint
    client.send(R"({"cmd":"forget_device","fingerprint":"F"})" "\n");
    client.send(R"({"cmd":"list_remembered"})" "\n");
    client.send(R"({"cmd":"share","pin":"1"})" "\n");                  // lacks paths
    // The PIN is text, not a number: "0042" has to come back with its leading zeros.
    client.send(R"({"cmd":"share","paths":["a","b"],"pin":"0042"})" "\n");
    client.send(R"({"cmd":"share","paths":["c"],"pin":null})" "\n");
    client.send(R"({"cmd":"share_allow"})" "\n");                      // lacks sessionId
    client.send(R"({"cmd":"share_allow","sessionId":"10.0.0.9"})" "\n");
    client.send(R"({"cmd":"share_deny","sessionId":"10.0.0.8"})" "\n");
    client.send(R"({"cmd":"unshare"})" "\n");

    const std::vector<std::string> expected{
        R"({"type":"devices","devices":[]})",
        R"({"type":"status","running":true,"alias":"Desk","port":53318,"localIps":[],"multicastError":"scripted service","fingerprint":"5C0A"})",
        R"({"type":"receive_end","sessionId":"s-1","reason":"finished","received":1,"failed":0})",
        R"({"type":"send_progress","sessionId":"p1","bytesDone":0,"bytesTotal":2,"filesDone":0,"filesTotal":2})",
        R"({"type":"send_progress","sessionId":"p2","bytesDone":1,"bytesTotal":2,"filesDone":1,"filesTotal":2})",
        R"({"type":"send_end","sessionId":null,"status":"sent","error":"F","filesSent":2})",
        R"({"type":"send_end","sessionId":null,"status":"cancelled","error":null,"filesSent":0})",
        R"({"type":"device_add_failed","host":"10.0.0.2","port":0,"error":"scripted service"})",
        R"({"type":"device_add_failed","host":"h","port":53320,"error":"scripted service"})",
        R"({"type":"device_forgotten","fingerprint":"F","remembered":false})",
        R"({"type":"remembered","devices":[]})",
        R"({"type":"share_started","files":[{"id":"0","fileName":"a","size":0},{"id":"1","fileName":"b","size":0}],)"
        R"("pin":"0042","port":53318})",
        R"({"type":"share_started","files":[{"id":"0","fileName":"c","size":0}],"pin":null,"port":53318})",
        R"({"type":"share_request","sessionId":"10.0.0.9","ip":"allowed","userAgent":null})",
        R"({"type":"share_request","sessionId":"10.0.0.8","ip":"denied","userAgent":null})",
        R"({"type":"share_ended"})",
    };
    for (const auto& line : expected)
        EXPECT_EQ(line, client.read_line().value_or("<none>"));
    // Makes sure that nothing follows the last expected event. It has to come after the loop,
    // since any answer still unread would break the silence.
    EXPECT_TRUE(client.silent_for(200ms));
}

TEST_F(Running, StopWritesWhatIsQueuedThenHalfClosesAndExits0) {
    // The three commands arrive together. The status before the stop is still written out, while
    // the device list behind it is never answered, so one line is all that comes back.
    client.send("{\"cmd\":\"status\"}\n{\"cmd\":\"stop\"}\n{\"cmd\":\"list_devices\"}\n");
    const auto lines = client.read_to_end();
    ASSERT_TRUE(lines.has_value());
    ASSERT_EQ(1u, lines->size());
    EXPECT_EQ(0u, lines->front().find(R"({"type":"status")"));
    EXPECT_EQ(0, helper.process.wait());
    EXPECT_EQ("", helper.process.stderr_text());
}

TEST_F(Running, ClosingTheConnectionStillWritesQueuedEventsAndExits0) {
    // Thousands of events queued at once, then the front end stops sending.
    std::string paths;
    // Far more events than a front end reads one by one. The client starts reading only after it
    // has sent everything and closed its sending side, so the end of the input must not throw away
    // what is still queued.
    constexpr int count = 5000;
    for (int i = 0; i < count; ++i)
        paths += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    client.send(R"({"cmd":"send","fingerprint":"F","paths":[)" + paths + "]}\n");
    client.shutdown_write();
    const auto lines = client.read_to_end();
    ASSERT_TRUE(lines.has_value());
    // One progress event for each of the 5000 paths and the closing "send_end" make 5001 lines.
    // Counting from 0, the last progress event is at index 4999 and names path "4999".
    ASSERT_EQ(static_cast<std::size_t>(count + 1), lines->size());
    EXPECT_EQ(R"({"type":"send_progress","sessionId":"4999","bytesDone":4999,"bytesTotal":5000,"filesDone":4999,"filesTotal":5000})",
              (*lines)[count - 1]);
    EXPECT_EQ(0u, lines->back().find(R"({"type":"send_end")"));
    EXPECT_EQ(0, helper.process.wait());
}

TEST_F(Running, InvalidUtf8AfterStartEndsTheSessionLikeAReadError) {
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is a plain "(" and cannot continue it. The
    // status before it is answered and the command after it is not. Unlike a bad start line, this
    // produces no error event, and the status is 0.
    client.send("{\"cmd\":\"status\"}\n\xc3\x28\n{\"cmd\":\"list_devices\"}\n");
    const auto lines = client.read_to_end();
    ASSERT_TRUE(lines.has_value());
    ASSERT_EQ(1u, lines->size());
    EXPECT_EQ(0u, lines->front().find(R"({"type":"status")"));
    EXPECT_EQ(0, helper.process.wait());
}

TEST_F(Running, ASecondConnectionIsNeverServed) {
    LineClient second(port);
    // Both outcomes are fine: the connection may fail, or the kernel may complete it without the
    // helper serving it. In the second case not even a proper start line may get an answer.
    if (second.connected()) {
        second.send(start_line("Second"));
        second.send("{\"cmd\":\"status\"}\n");
        EXPECT_TRUE(second.silent_for(300ms));
    }
    // The first session must go on undisturbed after the attempt.
    client.send("{\"cmd\":\"list_devices\"}\n");
    EXPECT_EQ(R"({"type":"devices","devices":[]})", client.read_line().value_or("<none>"));
}

TEST_F(Running, AbruptCloseExits0) {
    client.send("{\"cmd\":\"status\"}\n");
    // Closes without reading the answer, so the helper may find its peer gone while it writes the
    // status. That must not turn into an error message or a failure status.
    client.close();
    EXPECT_EQ(0, helper.process.wait());
    EXPECT_EQ("", helper.process.stderr_text());
}

// Listens on 0.0.0.0:`port` for as long as it lives.
class PortBlocker {
public:
    explicit PortBlocker(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        // The wildcard address takes the port on every IPv4 address of the namespace, so the
        // service cannot bind it on any of them.
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) << port;
        EXPECT_EQ(0, ::listen(fd_, 1));
    }
    ~PortBlocker() { ::close(fd_); }
    // A copy would close the same descriptor twice, so there is none. Declaring the copy
    // operations also rules out moving, which is why the list of blockers below holds pointers.
    PortBlocker(const PortBlocker&) = delete;
    PortBlocker& operator=(const PortBlocker&) = delete;

private:
    int fd_;
};

// The front end stopped reading the helper's output: the readiness line and every log line
// (standard error, with logging on) go to pipes nobody reads any more. The helper goes on.
TEST(RealService, OutputNobodyReadsDoesNotEndTheHelper) {
    int gone[2];
    ASSERT_EQ(0, ::pipe(gone));
    ::close(gone[0]);
    // Forked by hand because the helper's outputs must go to a pipe whose reading end is already
    // closed. Each write to it fails and by default raises SIGPIPE, which would kill a helper that
    // does not deal with it.
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    // The child only redirects its outputs and becomes the helper. If exec fails it leaves through
    // _exit, so it neither goes on running the tests nor runs the parent's exit handlers; 127 then
    // shows up in the status check below.
    if (child == 0) {
        ::dup2(gone[1], STDOUT_FILENO);
        ::dup2(gone[1], STDERR_FILENO);
        ::setenv("TIDEWREN_LOG", "debug", 1);
        ::execl(TIDEWREN_HELPER, TIDEWREN_HELPER, "--control-port", "41062", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(gone[1]);
    std::unique_ptr<LineClient> client;
    // The readiness line cannot be read here, so the test tries to connect until it succeeds: up
    // to 300 attempts 10 ms apart, about 3 s. The first pass always creates a client, so the
    // pointer is set after the loop.
    for (int attempt = 0; attempt < 300 && !(client && client->connected()); ++attempt) {
        if (attempt > 0)
            ::usleep(10'000);
        client = std::make_unique<LineClient>(41062);
    }
    ASSERT_TRUE(client->connected());
    client->send(start_line("Desk", "/tmp/tw-unread-output"));
    EXPECT_NE(std::string::npos, client->read_line().value_or("<none>").find(R"("type":"started")"));
    // A path with a NUL is refused, not cut short: "/etc/hostname" is never offered.
    client->send(R"({"cmd":"send","fingerprint":"AB","paths":["/etc/hostname\u0000.jpg"]})" "\n");
    EXPECT_EQ(R"({"type":"send_end","sessionId":null,"status":"error","error":"path contains a NUL character","filesSent":0})",
              client->read_line().value_or("<none>"));
    client->send(R"({"cmd":"list_devices"})" "\n");
    EXPECT_EQ(R"({"type":"devices","devices":[]})", client->read_line().value_or("<none>"));
    client->send(R"({"cmd":"stop"})" "\n");
    EXPECT_TRUE(client->read_to_end().has_value());
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    // Needs a normal exit as well as status 0. A helper killed by SIGPIPE, signal 13, would fail
    // the first half and be printed as 13.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    run_command("rm -rf /tmp/tw-unread-output");
}

TEST(RealService, StartsOnTheFirstFreePortEmptiesTheInboxAndWorksWithoutMulticast) {
    const std::string root = "/tmp/tw-real-service";
    run_command("rm -rf " + root + " && mkdir -p " + root + "/dl/.tidewren-inbox && touch " + root +
                "/dl/.tidewren-inbox/leftover");
    std::vector<std::unique_ptr<PortBlocker>> blockers;
    // With the first two ports of the range taken, the service has to move on to 53320, which the
    // "started" event below must name.
    blockers.push_back(std::make_unique<PortBlocker>(53318));
    blockers.push_back(std::make_unique<PortBlocker>(53319));

    Started helper(41060, TIDEWREN_HELPER);
    LineClient client(41060);
    ASSERT_TRUE(client.connected());
    // "Desktop" is not "desktop": peers are told this is a mobile device.
    client.send(R"({"cmd":"start","alias":"Desk","deviceModel":"Box","deviceType":"Desktop","dataDir":")" + root +
                R"(/data","downloadDir":")" + root + R"(/dl"})" "\n");
    EXPECT_EQ(R"({"type":"started","alias":"Desk","port":53320})", client.read_line().value_or("<none>"));
    // The directory was created with a file in it before the start, so its absence shows that the
    // start removed it along with its content.
    EXPECT_FALSE(run_command("test -e " + root + "/dl/.tidewren-inbox").status == 0);
    client.send(R"({"cmd":"status"})" "\n");
    EXPECT_TRUE(std::regex_match(client.read_line().value_or("<none>"),
                                 std::regex(R"(\{"type":"status","running":true,"alias":"Desk","port":53320,"localIps":\[\],)"
                                            R"("multicastError":"No network interface available for multicast on port 53317",)"
                                            R"("fingerprint":"[0-9A-F]{64}"\})")));
    // The request goes to the port the service has settled on. The options skip the certificate
    // check and keep any proxy set in the environment out of the way.
    const auto info = run_command("curl -sk --max-time 30 --noproxy '*' https://127.0.0.1:53320/api/tidewren/v2/info");
    EXPECT_NE(std::string::npos, info.output.find(R"("deviceType":"mobile")")) << info.output;
    client.send(R"({"cmd":"list_devices"})" "\n");
    EXPECT_EQ(R"({"type":"devices","devices":[]})", client.read_line().value_or("<none>"));

    // With every port of the range taken, start fails.
    for (std::uint16_t port = 53321; port <= 53327; ++port)
        blockers.push_back(std::make_unique<PortBlocker>(port));
    // All ten ports are taken now: 53318 and 53319 and the last seven by blockers, 53320 by the
    // first helper. The second helper still prints its readiness line, because its control port
    // lies outside the range; only the start command fails.
    Started second(41061, TIDEWREN_HELPER);
    LineClient other(41061);
    ASSERT_TRUE(other.connected());
    other.send(start_line("Other", root + "/data2"));
    EXPECT_EQ(R"({"type":"error","message":"no free port in 53318-53327: Address already in use"})",
              other.read_line().value_or("<none>"));
    EXPECT_EQ(1, second.process.wait());

    // The first helper has to stop cleanly after the second one's failure, which shows that the
    // two did not disturb each other.
    client.send(R"({"cmd":"stop"})" "\n");
    EXPECT_TRUE(client.read_to_end().has_value());
    EXPECT_EQ(0, helper.process.wait());
    run_command("rm -rf " + root);
}

}  // namespace
}  // namespace tidewren::test

// A small message channel between two processes of one user: a process
// opens its receiving end once (ipcOpen); any process of the same user then
// hands it a text by process id (ipcSend) and waits until it was handled.
//
// Transport: a Unix-domain stream socket per receiving process,
// kova-ipc-<pid>.sock in the user's runtime folder: $XDG_RUNTIME_DIR, or
// without one the user's checked private folder in /tmp
// (Xdg::userRuntimeFolder), where no other user can place or hold a socket
// under that name. Without a usable folder there is no channel.
// One connection carries one message:
//   sender → receiver   one block of exactly kMessageBlockSize bytes: the
//                       text, a terminating zero, then filler
//   receiver → sender   one byte, "taken", as soon as the whole block has
//                       arrived
//   receiver → sender   one byte, "handled", once the receiver has run
// The receiver reads the text up to the first zero byte and never past the
// block's end: a block without a zero gives all of its bytes; a connection
// that ends before a whole block arrived carries no message.
//
// Deadlines (kMessageDeadline, 5 s each), the only ones:
//   - the sender's connect;
//   - the sender's whole block together with the "taken" answer, counted
//     from the connect: a receiving process that is stopped, or a socket
//     that listens and never accepts, makes the sender give up at it
//     instead of waiting for ever;
//   - the receiver's whole block on each connection, counted from its
//     accept. The receiver reads all its connections at once, so a peer that
//     connects and stalls holds up no other message.
// Waiting for the "handled" answer of a message the receiver took has no
// deadline, as the Windows send has none: the receiver may take as long as
// it needs (a message waits its turn behind those taken before it), and
// the wait ends if the receiving process ends.
//
// Giving up: a message its sender gave up on never runs, and one its sender
// still waits for is never dropped. Nothing is added to the wire for this
// (other processes of the family speak it as it is):
//   - When its deadline for "taken" passes, the sender shuts its writing
//     side down (shutdown(SHUT_WR)). That hang-up is the one event both
//     ends see. Only then does it look, without waiting, whether a "taken"
//     answer came meanwhile. None came: it closes the connection and then
//     logs its give-up. One came: the receiver decides, and the sender
//     waits for the outcome as for any taken message; "handled" makes it
//     an ordinary send, the end of the stream a dropped message, which is
//     then logged as given up.
//   - Right before it runs a taken message, the running thread looks,
//     without waiting, whether its sender has hung up: the stream has ended
//     (a sender sends nothing after its block), or was reset. A sender
//     process that ended has hung up too. Such a message is dropped unrun
//     ("ipc dropped a message whose sender had stopped waiting"), as is a
//     whole block whose "taken" answer cannot be sent because its sender
//     has closed.
// Why this is exact: on a Unix-domain socket the hang-up and the "taken"
// answer each reach the other end within the call that makes them. The
// receiver sends "taken" before it queues the message, so its look comes
// after its answer. A sender that finds no answer at its look, made after
// its hang-up, has one that comes (if ever) after the hang-up, and a look
// after that: the look sees the hang-up and the message never runs. A
// sender that finds the answer is told the outcome by the receiver. A
// block the sender could not send whole in time never reaches the
// receiver as a message.
// On every road that gives up, the connection is closed before anything
// is logged: a sender held up writing its diagnostics (standard error a
// full pipe) holds no message open meanwhile.
//
// Trust: each side asks the kernel who the other is (SO_PEERCRED). The
// receiver serves only peers of its own user; the sender talks only to the
// process it named, of its own user, so a socket planted under that name by
// someone else gets nothing. The socket file is readable and writable by
// its owner only.
//
// Threads: ipcOpen starts two threads that live as long as the process: the
// receiving thread takes connections and their blocks (at most 64
// connections open at once, being read or waiting to run; more wait in the
// socket's queue), and the running thread runs the receiver for one
// message at a time, in the order they were taken. An exception thrown by
// the receiver is written to the debug output and the channel goes on. The
// socket file is removed when the process that opened the channel exits
// normally; a child forked afterwards leaves it alone when it exits.
// ipcSend blocks its caller until the receiver has returned, the receiving
// process is gone, or a deadline above passes first. A receiver that sends
// to its own process runs that message at once, in place.
//
// Diagnostics go to the debug output (standard error); nothing throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace KOVA::Platform::Misc {

// Size of every block on the wire; a message holds at most one byte less.
inline constexpr std::size_t kMessageBlockSize = 10000;

// The deadline of a connect, and of one whole block (for the sender: the
// block and its "taken" answer), on either side.
inline constexpr std::chrono::milliseconds kMessageDeadline{5000};

// Opens this process's receiving end, keeping `receiver` (when it holds a
// target) for every message to come. Once the end is open, later calls
// change nothing, the receiver included. When the socket cannot be made, a
// line goes to the debug output and a later call tries again.
void ipcOpen(std::function<void(std::string)> receiver);

// Hands `message` to the process whose id `processId` holds in decimal and
// waits until it was handled there (once taken, without limit). Nothing is
// sent when the text is no number ("ipc Send Test std::invalid_argument" and
// the conversion's text go to the debug output; "ipc Send Test
// std::exception" for a number out of range), when the message does not
// fit a block with its terminating zero, when that process has no open
// channel of this user, or when the connect, or the block with its "taken"
// answer, misses its deadline (a line then goes to the debug output, once
// the connection is closed; such a message never runs there).
void ipcSend(const std::string& processId, const std::string& message);

// Where the receiving end of process `pid` listens; nullopt when the user
// has no usable runtime folder.
std::optional<std::string> messageChannelPath(pid_t pid);

// --- The receiving side's reading of a block, for tests and fuzzing ---

// The text of one block: its bytes up to the first zero, or all of them
// when it holds none.
std::string messageFromBlock(std::string_view block);

// Reads one whole block from `fd` (retrying short reads) and gives its
// text; nullopt when the stream ends or fails, or `limit` has passed since
// the call, before kMessageBlockSize bytes arrived. Reads nothing past the
// block.
std::optional<std::string> readMessageBlock(int fd, std::chrono::milliseconds limit = kMessageDeadline);

}  // namespace KOVA::Platform::Misc

#pragma once
// Settings of the whole process, made once, first thing in main(): before the command
// line is read and before any thread exists, so every thread made later inherits them.
// The signals the program handles (SIGINT, SIGTERM, SIGHUP, SIGUSR1) are blocked and
// stay blocked to the end: they are read from signalfds (ProcessSignals, the status
// line), never delivered with their default action, also not to a thread that happens to
// run when one arrives. SIGPIPE and SIGXFSZ are ignored, so a closed pipe or a full file
// is a write error instead of the end of the process. The channels' wake signal gets its
// handler (host::PrepareProcess). Stdout gets a descriptor for frames that does not
// block, and stderr one for the program's lines. The descriptor limit and the threads'
// stack size are set for many channels (service/Resources.h).

namespace vhfhost {

class ProcessSetup {
public:
    ProcessSetup();
    // Closes the frames descriptor, or gives stdout back its own flags.
    ~ProcessSetup();
    ProcessSetup(const ProcessSetup&) = delete;
    ProcessSetup& operator=(const ProcessSetup&) = delete;

    // Where frame lines are written, without blocking; -1: nowhere.
    int FramesFd() const { return m_framesFd; }
    // Where stderr's lines are written, without blocking; -1: nowhere.
    int MessagesFd() const { return m_messagesFd; }
    // Stderr is the journal's stream: lines may carry priority prefixes.
    bool Journal() const { return m_journal; }

private:
    int m_framesFd = -1;
    bool m_journal = false;
    bool m_ownFrames = false;
    int m_restoreFlags = -1;
    int m_messagesFd = -1;
    bool m_ownMessages = false;
    int m_restoreMessageFlags = -1;
};

}  // namespace vhfhost

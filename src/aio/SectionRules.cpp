// The rules of guarded sections, in one place.
//
// 1. Until a section commits, a cancellation of its caller is passed on into
//    it: it ends as any coroutine does, and its caller with it.
// 2. Once it has committed, nothing it runs sees the caller's cancellation:
//    not its own waits, not the sections it opens (they run inline in its
//    task and commit with it), not the sections its Python code awaits (each
//    in a task of its own, which it waits for), however deep. A commit at any
//    depth commits the whole section: once one request is out, the operation
//    around it is under way.
// 3. Only a wait marked aio::interruptible() lets the caller's cancellation in
//    after the commit, also when it lies in a section that this one waits for.
// 4. After the commit the caller is let go at once (Guarded, CommittedAtStart),
//    or it waits for the section's end and then raises CancelledError
//    (KeepsCaller, whose held-back cancellation is also raised at its next
//    interruptible wait).
// 5. A caller that leaves first takes the section with it while rules 1 or 3
//    let a cancellation in; otherwise the section runs on in its task.
// 6. The section's task ends cancelled when the section was cancelled. While
//    its caller waits, any other outcome, KeyboardInterrupt and SystemExit too,
//    goes to the caller, which raises it from its own task, as if the section
//    had run in it: the interrupt reaches the host once. A section whose caller
//    has gone raises an interrupt from its own task, and drops other outcomes
//    (what it must report, it has logged or recorded).
#include "aio/SectionRules.hpp"

namespace tavik::aio::detail {

namespace {

// Sections awaiting sections are walked up to this depth: only a cycle of
// sections awaiting each other (a deadlock that Python code can build) comes
// near it.
constexpr int kMaxNesting = 64;

// Rule 3: at a wait marked interruptible, here or in a section waited for.
bool atInterruptibleWait(PyObject* section) noexcept {
    for (int depth = 0; section && depth < kMaxNesting; ++depth) {
        const SectionFacts facts = sectionFacts(section);
        if (facts.atInterruptibleWait)
            return true;
        section = facts.waitsFor;
    }
    return false;
}

// Rules 1 to 3.
bool letsCancellationIn(PyObject* section) noexcept {
    const SectionFacts facts = sectionFacts(section);
    if (!facts.state || facts.ended)
        return false;
    return !facts.state->committed || atInterruptibleWait(section);
}

}  // namespace

void commitSection(SectionState& section) noexcept { section.committed = true; }

void openNestedSection(SectionState& enclosing, Policy nested) noexcept {
    if (nested != Policy::Guarded)
        commitSection(enclosing);
}

OnCancel onCallerCancel(PyObject* section) noexcept {
    if (letsCancellationIn(section))
        return OnCancel::PassOn;
    const SectionFacts facts = sectionFacts(section);
    return facts.state && facts.state->policy == Policy::KeepsCaller ? OnCancel::HoldBack : OnCancel::LetGo;
}

bool endsWithLeavingCaller(PyObject* section) noexcept { return letsCancellationIn(section); }

TaskEnd sectionTaskEnd(Outcome outcome, bool callerWaits) noexcept {
    switch (outcome) {
    case Outcome::Cancelled:
        return TaskEnd::Cancelled;
    case Outcome::Interrupt:
        return callerWaits ? TaskEnd::WithNone : TaskEnd::WithInterrupt;
    case Outcome::Value:
    case Outcome::Failed:
        break;
    }
    return TaskEnd::WithNone;
}

}  // namespace tavik::aio::detail

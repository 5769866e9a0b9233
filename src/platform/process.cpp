// What every host shares of the process layer: draining a pipe, and running a program to
// its end.
#include <system_error>
#include <thread>

#include "platform/process.h"

namespace ambrel::process {

Drained drain(ReadPipe pipe) {
    Drained d;
    char buffer[65536];
    for (;;) {
        auto n = pipe.read_some(buffer);
        if (!n) {
            d.error = n.error();
            break;
        }
        if (*n == 0) break;
        d.bytes.append(buffer, *n);
    }
    pipe.close();
    return d;
}

Result<Completed> run_to_end(Options options) {
    options.input = Input::Empty;
    AMBREL_TRY_ASSIGN(Process child, Process::start(options));
    // Both pipes are read at once, so that a child writing much to one of them never
    // blocks while the other is being read.
    Drained err;
    std::thread err_reader;
    try {
        err_reader = std::thread([&err, pipe = *child.take_stderr()]() mutable { err = drain(std::move(pipe)); });
    } catch (const std::system_error& e) {
        return err_text(e.code().message());  // the child's tree is ended as it goes
    }
    Drained out = drain(*child.take_stdout());
    err_reader.join();
    AMBREL_TRY_ASSIGN(const std::int32_t code, child.wait());
    return Completed{code, std::move(out.bytes), std::move(err.bytes)};
}

}  // namespace ambrel::process

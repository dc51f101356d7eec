#include "store_access.h"

#include <string_view>

#include "server.h"

namespace kvd {

namespace {

// Bus ids, commands and fields of the store's requests.
constexpr unsigned int storeId = 20;
constexpr unsigned int statsId = 21;
constexpr unsigned int cmdKeyCount = 100;
enum Field : unsigned int { FieldRequests = 1, FieldRoom, FieldAnswer, FieldCount, FieldDone };

// The request of one record of a batch, without its '\n'.
Request decode(std::string_view record) {
    Request r;
    r.verb = static_cast<Verb>(record.front());
    record.remove_prefix(1);
    if (r.verb != Verb::Set) {
        r.key = record;
        return r;
    }
    std::size_t space = record.find(' ');
    r.key = record.substr(0, space);
    r.value = record.substr(space + 1);
    return r;
}

}  // namespace

void StoreHandler::handle(const kel::message& m) {
    kel::message answer;
    if (m.command() == cmdKeyCount) {
        answer.setUnsigned(FieldCount, static_cast<unsigned int>(store_.keys()));
        reply(m, answer);
        return;
    }
    const std::string requests = m.getString(FieldRequests);
    const std::size_t room = m.getUnsigned(FieldRoom);
    answers_.clear();
    std::size_t done = 0;
    // Stops where the asker's output budget is reached, as answering one
    // request at a time would, so that the asker writes before going on.
    while (done < requests.size() && (done == 0 || answers_.size() < room)) {
        std::size_t end = requests.find('\n', done);
        store_.apply(decode(std::string_view(requests).substr(done, end - done)), answers_);
        answers_ += '\n';
        done = end + 1;
    }
    answer.setString(FieldAnswer, answers_).setUnsigned(FieldDone, static_cast<unsigned int>(done));
    releaseBurst(answers_);
    reply(m, answer);
}

void StatsHandler::handle(const kel::message& m) {
    fiber::replyFromFiber(*this, m, [](const kel::message&) {
        kel::message question;
        question.setTo(storeId).setCommand(cmdKeyCount);
        unsigned int keys = fiber::exchangeMessage(question, 1000).getUnsigned(FieldCount);
        kel::message answer;
        answer.setString(FieldAnswer,
                         statsLine(server.connections.running(), server.requests, keys));
        return answer;
    });
}

void addStoreHandlers(kel::Looper& looper, StoreHandler& store, StatsHandler& stats) {
    looper.addHandler(storeId, &store);
    looper.addHandler(statsId, &stats);
}

void StoreBatch::add(const Request& r) {
    requests_ += static_cast<char>(r.verb);
    requests_.append(r.key.data(), r.key.size());
    if (r.verb == Verb::Set) {
        requests_ += ' ';
        requests_.append(r.value.data(), r.value.size());
    }
    requests_ += '\n';
}

void StoreBatch::ask(std::string& out, std::size_t budget) {
    kel::message question;
    question.setTo(storeId)
        .setCommand(kel::CmdGet)
        .setString(FieldRequests, requests_)
        .setUnsigned(FieldRoom,
                     static_cast<unsigned int>(budget > out.size() ? budget - out.size() : 0));
    // No limit of the fiber's own: the store answers in the same pass, and the
    // post's own limit of 6 s still bounds a lost answer.
    kel::message answer = fiber::exchangeMessage(question, 0);
    if (answer.isError()) {
        for (char c : requests_)
            if (c == '\n') out += "ERR store did not answer\n";
        requests_.clear();
        return;
    }
    out += answer.getString(FieldAnswer);
    requests_.erase(0, answer.getUnsigned(FieldDone));
}

void StoreBatch::release() { releaseBurst(requests_); }

void askStats(std::string& out) {
    kel::message question;
    question.setTo(statsId).setCommand(kel::CmdGet);
    kel::message answer = fiber::exchangeMessage(question, 1000);
    out += answer.isError() ? "ERR stats did not answer" : answer.getString(FieldAnswer);
}

}  // namespace kvd

#include "store_access.h"

#include "server.h"

namespace kvd {

namespace {

// Bus ids, commands and fields of the store's requests.
constexpr unsigned int storeId = 20;
constexpr unsigned int statsId = 21;
constexpr unsigned int cmdKeyCount = 100;
enum Field : unsigned int { FieldVerb = 1, FieldKey, FieldValue, FieldAnswer, FieldCount };

}  // namespace

void StoreHandler::handle(const kel::message& m) {
    kel::message answer;
    if (m.command() == cmdKeyCount) {
        answer.setUnsigned(FieldCount, static_cast<unsigned int>(store_.keys()));
    } else {
        std::string key = m.getString(FieldKey), value = m.getString(FieldValue);
        Request r;
        r.verb = static_cast<Verb>(m.getUnsigned(FieldVerb));
        r.key = key;
        r.value = value;
        std::string text;
        store_.apply(r, text);
        answer.setString(FieldAnswer, text);
    }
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

void askStore(const Request& r, std::string& out) {
    kel::message question;
    question.setTo(storeId)
        .setCommand(kel::CmdGet)
        .setUnsigned(FieldVerb, static_cast<unsigned int>(r.verb))
        .setString(FieldKey, std::string(r.key))
        .setString(FieldValue, std::string(r.value));
    // No limit of the fiber's own: the store answers in the same pass, and the
    // post's own limit of 6 s still bounds a lost answer.
    kel::message answer = fiber::exchangeMessage(question, 0);
    out += answer.isError() ? "ERR store did not answer" : answer.getString(FieldAnswer);
}

void askStats(std::string& out) {
    kel::message question;
    question.setTo(statsId).setCommand(kel::CmdGet);
    kel::message answer = fiber::exchangeMessage(question, 1000);
    out += answer.isError() ? "ERR stats did not answer" : answer.getString(FieldAnswer);
}

}  // namespace kvd

// Request and reply between fibers and handlers of one looper.
//
// A handler runs in the loop's fiber and must not wait, so a handler whose
// answer needs blocking work hands the request to a fiber of its own with
// fiber::replyFromFiber: that fiber sleeps, asks another handler with
// fiber::exchangeMessage, and then replies. Client fibers exchange messages
// with it in straight-line code, each with a time limit of its own.
#include <cstdio>
#include <string>

#include "looper/looper.h"

namespace {

constexpr unsigned int stockId = 1;   // answers at once
constexpr unsigned int ordersId = 2;  // answers from a fiber, after blocking work
constexpr unsigned int keyItem = 1;
constexpr unsigned int keyCount = 2;
constexpr unsigned int keyText = 3;

kel::message ask(unsigned int to, unsigned int item) {
    kel::message m;
    m.setTo(to).setCommand(kel::CmdGet).setUnsigned(keyItem, item);
    return m;
}

// Knows how many of each item are in stock; answers inside the handler.
class StockHandler : public kel::Handler {
public:
    void handle(const kel::message& request) override {
        kel::message answer;
        answer.setUnsigned(keyCount, 10 * request.getUnsigned(keyItem));
        reply(request, answer);
    }
};

// Takes orders: looks the item up in stock and packs it, which takes a
// while. The work runs in a fiber, so the loop and other requests go on.
class OrdersHandler : public kel::Handler {
public:
    void handle(const kel::message& request) override {
        fiber::replyFromFiber(*this, request, [](const kel::message& order) {
            kel::message stock =
                fiber::exchangeMessage(ask(stockId, order.getUnsigned(keyItem)), 500);
            fiber::msleep(100);  // packing
            kel::message answer;
            answer.setString(keyText, "item " + std::to_string(order.getUnsigned(keyItem)) + ": " +
                                          std::to_string(stock.getUnsigned(keyCount)) +
                                          " in stock, packed");
            return answer;
        });
    }
};

}  // namespace

int main() {
    fiber::Fiber mainFiber;
    fiber::MultifiberLooper looper;
    StockHandler stock;
    OrdersHandler orders;
    looper.addHandler(stockId, &stock);
    looper.addHandler(ordersId, &orders);

    // Three clients order at the same moment with a generous limit; an
    // impatient one gives up before the packing is done.
    const unsigned int limits[] = {2000, 2000, 2000, 50};
    int answered = 0, timedOut = 0, clients = 4;
    for (unsigned int item = 1; item <= 4; ++item) {
        unsigned int limit = limits[item - 1];
        fiber::spawn([&, item, limit] {
            kel::message reply = fiber::exchangeMessage(ask(ordersId, item), limit);
            if (reply.isError()) {
                std::printf("client %u: error reply 0x%08X after its %u ms limit\n", item,
                            reply.errorCode(), limit);
                timedOut += reply.errorCode() == 0x00FE000D;
            } else {
                std::printf("client %u: %s\n", item, reply.getString(keyText).c_str());
                answered += reply.has(keyText);
            }
            if (--clients == 0) looper.shutdown();
        });
    }
    looper.run();
    if (answered == 3 && timedOut == 1) {
        std::printf("request_reply: 3 answered, 1 timed out, as expected\n");
        return 0;
    }
    std::printf("request_reply: unexpected: %d answered, %d timed out\n", answered, timedOut);
    return 1;
}

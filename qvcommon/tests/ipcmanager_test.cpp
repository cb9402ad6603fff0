// The IPC event manager: delivery by id to the one registered observer,
// replacement, refusals, the handler list, Init, and observers and handlers
// that call back into the manager from IPCEventNotify or their destructors.
#include "qvcommon/ipcmanager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qvcommon/servicecodes.h"
#include "support/logcapture.h"

namespace qv {
namespace {

// Records a notification before running on_notify, so an event still counts when the hook
// re-enters the manager or throws. The three vectors grow together: the same index in each
// describes the same call. Payloads are kept as bare pointers, so whoever fires the event must
// keep the payload alive while they are compared.
class CountingObserver : public IPCEventObserver {
 public:
  int64_t IPCEventNotify(uint64_t event_id, void* arg, const boost::json::value* payload) override {
    ids.push_back(event_id);
    args.push_back(arg);
    payloads.push_back(payload);
    if (on_notify) {
      on_notify();
    }
    return 17;  // ignored by the manager
  }
  std::vector<uint64_t> ids;
  std::vector<void*> args;
  std::vector<const boost::json::value*> payloads;
  std::function<void()> on_notify;
};

// The fixture holds its own references to both observers, so their records can still be read after
// the manager has replaced or dropped them.
struct Fixture {
  std::shared_ptr<IPCManager> manager = std::make_shared<IPCManager>();
  std::shared_ptr<CountingObserver> a = std::make_shared<CountingObserver>();
  std::shared_ptr<CountingObserver> b = std::make_shared<CountingObserver>();
  boost::json::value payload{{"user", {{"id", "u1"}}}};

  // The first argument is just a recognisable non-null value that is not dereferenced here; a null
  // arg in an observer therefore cannot be a copy of it.
  int64_t Fire(uint64_t id) { return manager->OnIPCEvent(reinterpret_cast<void*>(0x1234), id, &payload); }
};

struct Case {
  std::string name;
  std::function<void(Fixture&)> steps;
  // Ids in order of delivery, repeats included: one event to the first observer and then two to
  // its replacement give {1} here and {1, 1} in b_ids.
  std::vector<uint64_t> a_ids;
  std::vector<uint64_t> b_ids;
  size_t warnings;  // " FAILED! None existing event type: " lines
};

class IPCManagerCaseTest : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    test::ClearCapturedLines();
  }
};

TEST_P(IPCManagerCaseTest, DeliversAsExpected) {
  // Each case gets a new manager and new observers. An ASSERT that fails inside steps leaves only
  // that lambda, so the comparisons below still run.
  Fixture f;
  GetParam().steps(f);
  EXPECT_EQ(f.a->ids, GetParam().a_ids);
  EXPECT_EQ(f.b->ids, GetParam().b_ids);
  EXPECT_EQ(test::CountCapturedLines("<-# IPCManager::UnregisterIPCEvent FAILED! None existing event type: "),
            GetParam().warnings);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, IPCManagerCaseTest,
    testing::Values(
        Case{"DeliveredToTheIdsObserver",
             [](Fixture& f) {
               // This constant has the value 1, since Fire(1) below reaches the observer
               // registered under it.
               ASSERT_EQ(f.manager->RegisterIPCEvent(kIPCEventUserPermissionChanged, f.a), 0);
               ASSERT_EQ(f.manager->RegisterIPCEvent(7, f.b), 0);
               // The result is 0 although the observer returned 17.
               EXPECT_EQ(f.Fire(1), 0);
               EXPECT_EQ(f.Fire(7), 0);
               // The observer's arg is null and not the 0x1234 that Fire passes, while the payload
               // arrives as the very same pointer.
               EXPECT_EQ(f.a->args, std::vector<void*>{nullptr});
               EXPECT_EQ(f.a->payloads, std::vector<const boost::json::value*>{&f.payload});
             },
             {1}, {7}, 0},
        Case{"SecondObserverReplacesFirst",
             [](Fixture& f) {
               f.manager->RegisterIPCEvent(1, f.a);
               f.Fire(1);
               f.manager->RegisterIPCEvent(1, f.b);
               f.Fire(1);
               f.Fire(1);
             },
             {1}, {1, 1}, 0},
        Case{"IdWithoutObserverReturnsZero",
             [](Fixture& f) {
               f.manager->RegisterIPCEvent(1, f.a);
               EXPECT_EQ(f.Fire(2), 0);
             },
             {}, {}, 0},
        Case{"UnregisterTwiceWarnsOnce",
             [](Fixture& f) {
               f.manager->RegisterIPCEvent(1, f.a);
               f.manager->RegisterIPCEvent(2, f.b);
               f.manager->UnregisterIPCEvent(1);
               // The first call removes the entry silently; this one finds nothing and logs the
               // single expected warning. Id 2 must stay registered throughout.
               f.manager->UnregisterIPCEvent(1);
               f.Fire(1);
               f.Fire(2);
               EXPECT_EQ(test::CountCapturedLines(" FAILED! None existing event type: 1"), 1u);
             },
             {}, {2}, 1},
        Case{"InitEmptiesTheObservers",
             [](Fixture& f) {
               f.manager->RegisterIPCEvent(1, f.a);
               // Init drops registrations whether its argument is null or not, so code that wants
               // events has to register after Init. The second half repeats this with b and a
               // non-null argument.
               EXPECT_EQ(f.manager->Init(nullptr), 0);
               f.Fire(1);
               f.manager->RegisterIPCEvent(1, f.b);
               EXPECT_EQ(f.manager->Init(std::make_shared<int>(3)), 0);
               f.Fire(1);
             },
             {}, {}, 0},
        Case{"ObserverUnregistersItselfWhileNotified",
             [](Fixture& f) {
               std::weak_ptr<CountingObserver> weak = f.a;
               // Runs inside IPCEventNotify. It can return only if the manager is not holding,
               // during the notification, a non-recursive lock that UnregisterIPCEvent needs.
               f.a->on_notify = [&f] { f.manager->UnregisterIPCEvent(1); };
               f.manager->RegisterIPCEvent(1, f.a);
               f.Fire(1);
               f.Fire(1);  // gone
             },
             {1}, {}, 0},
        Case{"ObserverRegistersAnotherWhileNotified",
             [](Fixture& f) {
               // Adds an entry while id 1 is still being delivered; the registration must survive
               // that delivery, so that the later Fire(2) reaches b.
               f.a->on_notify = [&f] { f.manager->RegisterIPCEvent(2, f.b); };
               f.manager->RegisterIPCEvent(1, f.a);
               f.Fire(1);
               f.Fire(2);
             },
             {1}, {2}, 0}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

class IPCManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    test::ClearCapturedLines();
  }
};

// The use counts show how many references the manager holds. The local variable is one and the two
// additions make three; one removal leaves two, and Init drops the last one in the list, leaving
// one.
TEST_F(IPCManagerTest, HandlerAddedTwiceIsRemovedOnceAtATime) {
  IPCManager manager;
  auto handler = std::make_shared<int>(1);
  auto other = std::make_shared<int>(2);
  ASSERT_EQ(manager.AddIPCHandler(handler), 0);
  ASSERT_EQ(manager.AddIPCHandler(other), 0);
  ASSERT_EQ(manager.AddIPCHandler(handler), 0);
  EXPECT_EQ(handler.use_count(), 3);
  manager.RemoveIPCHandler(handler);
  EXPECT_EQ(handler.use_count(), 2);
  manager.RemoveIPCHandler(std::make_shared<int>(1));  // an equal value, another object
  EXPECT_EQ(handler.use_count(), 2);
  EXPECT_EQ(manager.Init(nullptr), 0);
  EXPECT_EQ(handler.use_count(), 1);
  EXPECT_EQ(other.use_count(), 1);
}

TEST_F(IPCManagerTest, NullArgumentsAreRefused) {
  IPCManager manager;
  EXPECT_EQ(manager.AddIPCHandler(nullptr), kErrFailed);
  EXPECT_EQ(manager.RegisterIPCEvent(1, nullptr), kErrFailed);
  manager.RemoveIPCHandler(nullptr);
  EXPECT_EQ(test::CountCapturedLines("<-# IPCManager::AddIPCHandler FAILED! handler is null pointer"), 1u);
  EXPECT_EQ(test::CountCapturedLines("<-# IPCManager::RegisterIPCEvent FAILED! handler is null pointer"), 1u);
  EXPECT_EQ(test::CountCapturedLines("<-# IPCManager::RemoveIPCHandler FAILED! handler is null pointer"), 1u);
}

// Destructors that call back into the manager: the references go after the
// manager's locks are dropped.
struct CallsBack {
  explicit CallsBack(std::function<void()> fn) : on_destroy(std::move(fn)) {}
  // A copy would run on_destroy a second time and spoil the count of calls.
  CallsBack(const CallsBack&) = delete;
  CallsBack& operator=(const CallsBack&) = delete;
  ~CallsBack() { on_destroy(); }
  std::function<void()> on_destroy;
};
// back_ is a member of the derived class, so its callback runs before the CountingObserver part is
// destroyed.
class CallingBackObserver : public CountingObserver {
 public:
  explicit CallingBackObserver(std::function<void()> on_destroy) : back_(std::move(on_destroy)) {}
  CallsBack back_;
};

// The manager holds the sole references, so dropping an entry runs its callback at once. Replacing
// the first observer gives calls = 1; Uninit then releases the handler and the second observer,
// which gives 3. Each callback enters the manager again, and the last one even registers a new
// observer while Uninit is running.
TEST_F(IPCManagerTest, ReleasedReferencesMayCallBackIntoTheManager) {
  auto manager = std::make_shared<IPCManager>();
  int calls = 0;
  manager->AddIPCHandler(std::make_shared<CallsBack>([&] {
    ++calls;
    manager->RemoveAllIPCHandler();
  }));
  manager->RegisterIPCEvent(1, std::make_shared<CallingBackObserver>([&] {
    ++calls;
    manager->UnregisterIPCEvent(2);
  }));
  manager->RegisterIPCEvent(1, std::make_shared<CallingBackObserver>([&] {
    ++calls;
    manager->RegisterIPCEvent(3, std::make_shared<CountingObserver>());
  }));  // replaces the first, whose destructor runs
  EXPECT_EQ(calls, 1);
  // Both lists have to be emptied here. calls is declared after manager and so ends its life
  // first; callbacks left to the manager's own destruction would write to a dead variable.
  manager->Uninit();
  EXPECT_EQ(calls, 3);
}

TEST_F(IPCManagerTest, ObserverExceptionReachesTheTransport) {
  IPCManager manager;
  auto observer = std::make_shared<CountingObserver>();
  observer->on_notify = [] { throw std::runtime_error("observer failed"); };
  manager.RegisterIPCEvent(1, observer);
  // A null payload will do, because the observer only stores the pointer before its hook throws.
  EXPECT_THROW(manager.OnIPCEvent(nullptr, 1, nullptr), std::runtime_error);
  // No lock is left held.
  manager.UnregisterIPCEvent(1);
  EXPECT_EQ(manager.OnIPCEvent(nullptr, 1, nullptr), 0);
}

TEST_F(IPCManagerTest, GetInstanceIsOneSharedObject) {
  const auto first = IPCManager::GetInstance();
  EXPECT_EQ(first, IPCManager::GetInstance());
  // shared_from_this throws unless a shared pointer owns the object, so this also shows that the
  // instance is managed by one.
  EXPECT_EQ(first->shared_from_this(), first);
}

}  // namespace
}  // namespace qv

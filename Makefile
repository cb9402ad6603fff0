# Set-up and test entry points. `make test` works on a fresh Debian 12 machine.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all bootstrap configure build test asan-test tsan-test run clean

all: build

bootstrap:
	scripts/bootstrap

configure: bootstrap
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

asan-test: bootstrap
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKWEL_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j$(JOBS)

# ThreadSanitizer on the tests of the gRPC calls and strategies, whose threads
# meet through the completion queues; scripts/tsan.supp names the system
# libraries that are not instrumented.
TSAN_TARGETS = qvcommon_asyncserviceimpl_test vdkcore_rpccall_test vdkcore_recordstrategies_test \
  vdkcore_recordchunkserved_test vdkcore_requestdispatcher_test vdkcore_notificationstream_test \
  vdkcore_unarystrategies_test vdkcore_strategiesdispatcher_test vdkcore_snapshotstrategies_test \
  vdkcore_snapshotstrategiesdb_test vdkcore_livetimelapse_test vdkcore_livetimelapsedb_test vdkcore_vdkserver_test \
  vdkcore_testservice_test
TSAN_SUITES = AsyncServiceImplAcceptorTest|AsyncServiceImplTest|ConnectivityStateTest|HandDrivenCallTest|ServedTest|RecordStrategiesTest|RecordChunkServedTest|RequestDispatcherTest|NotificationStreamTest|UnaryStrategiesTest|StrategiesOnDispatcherTest|SnapshotParametersTest|SnapshotStrategiesTest|SnapshotStrategiesDbTest|LiveTimelapseFramingTest|LiveTimelapseServedTest|LiveTimelapseDbTest|VdkServerTest|TestServiceServedTest
TSAN_FLAGS = -fsanitize=thread

tsan-test: bootstrap
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKWEL_BENCHMARKS=OFF \
	  -DCMAKE_C_FLAGS=$(TSAN_FLAGS) -DCMAKE_CXX_FLAGS=$(TSAN_FLAGS) \
	  -DCMAKE_EXE_LINKER_FLAGS=$(TSAN_FLAGS) -DCMAKE_SHARED_LINKER_FLAGS=$(TSAN_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target $(TSAN_TARGETS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=suppressions=$(CURDIR)/scripts/tsan.supp \
	  ctest --output-on-failure -j$(JOBS) -R '^($(TSAN_SUITES))\.'

# The recorder on the loopback with its own database cluster, volume and
# chunk area under $(BUILD)/run, fed by the chunk feeder; Ctrl-C stops it.
run: build
	scripts/runvdk $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)

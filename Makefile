# Two entry points: `make run` and `make test`. Both set the machine up first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup frontend build run test clean

setup:
	@bash scripts/setup.sh

frontend: setup
	@if [ -f frontend/package.json ]; then cd frontend && npm run --silent build; fi

build: frontend
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run.sh $(BUILD)

test: build
	@bash tests/run-all.sh $(BUILD)

clean:
	rm -rf $(BUILD) frontend/dist

// Exercises the shell from the page side and reports what it saw to Smoke.Done.
const call = (method, ...args) => window.__tessary.call("Smoke", method, args);

// The outcome of a bound call posted without the runtime: the error's message, or "answered".
async function refusal(post) {
  try {
    await post({ object: "Smoke", method: "Ping", args: [1] });
    return "answered";
  } catch (err) {
    return String(err && err.message ? err.message : err);
  }
}

const show = (name, ok) => {
  const li = document.createElement("li");
  li.className = ok ? "pass" : "fail";
  li.textContent = name;
  document.querySelector("#checks").append(li);
};

const mainFrameOnly = "calls are taken from the app's main frame only";

const nextFrame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));

async function main() {
  const runtime = window.__tessary;
  const report = {
    env: runtime.env,
    transport: runtime.transport,
    secure: window.isSecureContext,
    inlineScriptBlocked: window.inlineRan !== true,
    previousToken: localStorage.getItem("smoke-token"),
    timeOrigin: performance.timeOrigin,
  };
  report.token = crypto.randomUUID();
  localStorage.setItem("smoke-token", report.token);

  const event = new Promise((resolve) => {
    const off = runtime.on("file:action", (data) => {
      off();
      resolve(data);
    });
  });
  await nextFrame();
  const hello = await call("Hello", "page");
  document.querySelector("#answer").textContent = hello.greeting;
  report.greeting = hello.greeting;
  report.event = await event;

  try {
    await call("Fail");
    report.failure = "resolved";
  } catch (err) {
    report.failure = err.message;
  }
  try {
    await call("Missing");
    report.unknown = "resolved";
  } catch (err) {
    report.unknown = err.message;
  }

  const times = [];
  for (let i = 0; i < 200; i++) {
    const t0 = performance.now();
    const back = await call("Ping", i);
    times.push(performance.now() - t0);
    if (back !== i) report.pingMismatch = i;
  }
  times.sort((a, b) => a - b);
  report.pingMedianMs = times[100];
  report.pingP95Ms = times[190];

  // Only the main frame's runtime may call: a same-origin frame's own handler and a message that
  // goes around the runtime are both refused.
  const frame = document.createElement("iframe");
  document.body.append(frame);
  const frameHandler = frame.contentWindow.webkit?.messageHandlers?.tessary;
  report.frameHasRuntime = frame.contentWindow.__tessary !== undefined;
  report.frameCall = frameHandler ? await refusal((m) => frameHandler.postMessage(m)) : "no handler";
  const mainHandler = window.webkit.messageHandlers.tessary;
  report.rawCall = await refusal((m) => mainHandler.postMessage(m));
  report.forgedCall = await refusal((m) => mainHandler.postMessage({ ...m, frame: "0".repeat(32) }));
  frame.remove();

  report.popupOpened = window.open("tessary://app/index.html", "_blank") !== null;
  const before = location.href;
  location.href = "http://127.0.0.1:9/elsewhere";
  await new Promise((r) => setTimeout(r, 400));
  report.stayed = location.href === before;

  for (const [name, ok] of [
    ["shell answered", report.greeting === "Hello, page"],
    ["event reached the page", report.event === "smoke"],
    ["failure rejected", report.failure === "planned failure"],
    ["secure origin", report.secure],
    ["navigation refused", report.stayed],
    ["frame calls refused", report.frameCall === mainFrameOnly && report.rawCall === mainFrameOnly],
  ]) {
    show(name, ok);
  }
  await nextFrame();
  await call("Done", report);
}

main().catch((err) => call("Done", { error: String(err && err.stack ? err.stack : err) }));

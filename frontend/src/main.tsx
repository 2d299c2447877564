import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { Root } from "./app/Root";
import { installBridge } from "./bridge/install";
import { installRandomUuid } from "./lib/helpers";
import { reportOptions } from "./lib/pageReports";
import { createReporter, setActiveReporter } from "./reporting/reporter";
import "./styles/app.css";

async function start(): Promise<void> {
  installRandomUuid();
  const reporter = createReporter(reportOptions);
  setActiveReporter(reporter);
  reporter.install(window);
  try {
    await installBridge();
  } catch (err) {
    // The page still renders; without the bridge it cannot reach the services.
    reporter.captureException(err);
  }
  const element = document.getElementById("root");
  if (!element) return;
  createRoot(element, {
    // A render error is reported and takes the whole tree down.
    onUncaughtError: (error) => {
      reporter.captureException(error);
      console.error(error);
    },
  }).render(
    <StrictMode>
      <Root />
    </StrictMode>,
  );
}

void start();

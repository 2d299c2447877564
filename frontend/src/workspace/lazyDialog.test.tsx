import { describe, expect, it, vi } from "vitest";
import { mount, settle, useTestRoot } from "../review/testRoot";
import { afterDialogsShown, lazyDialog } from "./lazyDialog";

interface Props {
  open: boolean;
}

function Shown({ open }: Props) {
  return open ? <div role="dialog">shown</div> : null;
}

/** A dialog whose module arrives when the test says so (or fails). */
function gated() {
  let arrive!: () => void;
  let fail!: () => void;
  const load = vi.fn(
    () =>
      new Promise<typeof Shown>((resolve, reject) => {
        arrive = () => resolve(Shown);
        fail = () => reject(new Error("chunk missing"));
      }),
  );
  const Dialog = lazyDialog<Props>(load, (props) => props.open);
  return { Dialog, load, arrive: () => arrive(), fail: () => fail() };
}

const dialogShown = () => document.querySelector('[role="dialog"]') !== null;

useTestRoot();

describe("lazy dialogs", () => {
  it("loads only when asked, and an action meanwhile waits until the dialog is shown", async () => {
    const { Dialog, load, arrive } = gated();
    await mount(<Dialog open={false} />);
    expect(load).not.toHaveBeenCalled();
    let ran = false;
    expect(afterDialogsShown(() => (ran = true))).toBe(true);
    expect(ran).toBe(true);

    await mount(<Dialog open />);
    const seen: boolean[] = [];
    expect(afterDialogsShown(() => seen.push(dialogShown()))).toBe(false);
    await settle();
    expect(seen).toEqual([]);
    arrive();
    await settle();
    // The action ran once, with the dialog already in the document.
    expect(seen).toEqual([true]);

    // Loaded once: later opens render at once and hold nothing back.
    await mount(<Dialog open={false} />);
    await mount(<Dialog open />);
    expect(dialogShown()).toBe(true);
    expect(afterDialogsShown(() => seen.push(dialogShown()))).toBe(true);
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("a failed load lets waiting actions go and is tried again on the next open", async () => {
    const { Dialog, load, fail, arrive } = gated();
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await mount(<Dialog open />);
    let ran = 0;
    afterDialogsShown(() => (ran += 1));
    fail();
    await settle();
    expect([ran, dialogShown()]).toEqual([1, false]);
    expect(error).toHaveBeenCalled();

    await mount(<Dialog open={false} />);
    await mount(<Dialog open />);
    arrive();
    await settle();
    expect([load.mock.calls.length, dialogShown()]).toEqual([2, true]);
    error.mockRestore();
  });

  it("closing a dialog before it loaded lets waiting actions go", async () => {
    const { Dialog } = gated();
    await mount(<Dialog open />);
    let ran = false;
    afterDialogsShown(() => (ran = true));
    await mount(<Dialog open={false} />);
    await settle();
    expect(ran).toBe(true);
  });
});

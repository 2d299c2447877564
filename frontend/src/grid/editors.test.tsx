import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ByteString, NumberText } from "../lib/json";
import type { Column } from "../lib/records";
import { CellEditor } from "./CellEditor";
import { JsonValue } from "./JsonValue";
import { StageInput } from "./StageInput";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | undefined;
let host: HTMLElement | undefined;

function render(node: ReactNode): HTMLElement {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  act(() => root?.render(node));
  return host;
}

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = undefined;
});

const column = (type: string, extra: Partial<Column> = {}): Column => ({
  name: "note",
  type,
  nullable: true,
  primary: false,
  ...extra,
});

function type(input: HTMLInputElement, text: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set;
  act(() => {
    setter?.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

function key(target: Element, key: string, init: KeyboardEventInit = {}) {
  const event = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init });
  act(() => {
    target.dispatchEvent(event);
  });
  return event;
}

describe("text cell editor", () => {
  it.each<[string, unknown, string, string | null]>([
    ["null", null, "", "NULL"],
    ["absent", undefined, "", "DEFAULT"],
    ["text", "Avery", "Avery", null],
    ["number", 42, "42", null],
    ["map", { a: 1 }, '{"a":1}', null],
  ])("starts a %s value as its text with its placeholder", (_, value, text, placeholder) => {
    const input = render(<CellEditor column={column("TEXT")} value={value} onChange={() => undefined} />).querySelector("input")!;
    expect(input.value).toBe(text);
    expect(input.getAttribute("placeholder")).toBe(placeholder);
    expect(input.getAttribute("aria-label")).toBe("Edit note");
    expect(input.hasAttribute("data-stage-editor")).toBe(true);
  });

  it("commits once for Enter followed by blur, and marks itself dirty while changed", () => {
    const onChange = vi.fn();
    const onDone = vi.fn();
    const input = render(<CellEditor column={column("TEXT")} value="a" onChange={onChange} onDone={onDone} />).querySelector("input")!;
    act(() => input.focus());
    type(input, "b");
    expect(input.getAttribute("data-dirty")).toBe("true");
    key(input, "Enter");
    act(() => input.blur());
    expect(onChange.mock.calls).toEqual([["b"]]);
    expect(onDone).toHaveBeenCalledTimes(1);
  });

  it("types the text NULL into a null cell as text, and commits nothing when unchanged", () => {
    const onChange = vi.fn();
    const input = render(<CellEditor column={column("TEXT")} value={null} onChange={onChange} />).querySelector("input")!;
    act(() => input.focus());
    act(() => input.blur());
    expect(onChange).not.toHaveBeenCalled();
    act(() => input.focus());
    type(input, "NULL");
    act(() => input.blur());
    expect(onChange.mock.calls).toEqual([["NULL"]]);
  });

  it("keeps line breaks: a text area for text holding them, Shift+Enter adds one to a field", () => {
    const onChange = vi.fn();
    const area = render(<CellEditor column={column("TEXT")} value={"line1\nline2"} onChange={onChange} />).querySelector("textarea")!;
    expect(area.value).toBe("line1\nline2");
    act(() => area.focus());
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")?.set;
    act(() => {
      setter?.call(area, "line1\nline2X");
      area.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(key(area, "Enter", { shiftKey: true }).defaultPrevented).toBe(false);
    key(area, "Enter");
    expect(onChange.mock.calls).toEqual([["line1\nline2X"]]);

    act(() => root?.unmount());
    const changed = vi.fn();
    const input = render(<CellEditor column={column("TEXT")} value="ab" onChange={changed} />).querySelector("input")!;
    act(() => input.focus());
    act(() => input.setSelectionRange(1, 1));
    key(input, "Enter", { shiftKey: true });
    const grown = host!.querySelector("textarea")!;
    expect(grown.value).toBe("a\nb");
    key(grown, "Enter");
    expect(changed.mock.calls).toEqual([["a\nb"]]);
  });

  it.each<[string, string, unknown, string, unknown]>([
    ["bytes over a byte value", "bytea", new ByteString("00ff"), "\\x0A01", new ByteString("0a01")],
    ["bytes in a blob column", "BLOB", null, "\\x00", new ByteString("00")],
    ["text that is no hex", "bytea", new ByteString("00"), "\\xzz", "\\xzz"],
    ["hex in a text column", "text", "a", "\\x00", "\\x00"],
    ["exact digits", "numeric(40,20)", new NumberText("1.50"), "1.500", "1.500"],
  ])("stages %s as typed", (_, columnType, value, text, staged) => {
    const onChange = vi.fn();
    const input = render(<CellEditor column={column(columnType)} value={value} onChange={onChange} />).querySelector("input")!;
    act(() => input.focus());
    type(input, text);
    key(input, "Enter");
    expect(onChange.mock.calls).toEqual([[staged]]);
  });

  it.each<[string, unknown, string]>([
    ["date", "2000-02-29T00:00:00Z", "2000-02-29"],
    ["timestamp without time zone", "2024-01-02T03:04:05.123456Z", "2024-01-02 03:04:05.123456"],
    ["timestamp with time zone", "2024-01-02T03:04:05.123456Z", "2024-01-02 03:04:05.123456+00:00"],
    ["numeric", new NumberText("1234567890.12345678901234567890"), "1234567890.12345678901234567890"],
  ])("starts a %s value as its column shows it", (columnType, value, text) => {
    const input = render(<CellEditor column={column(columnType)} value={value} onChange={() => undefined} />).querySelector("input")!;
    expect(input.value).toBe(text);
  });

  it("restores its text on Escape without a change", () => {
    const onChange = vi.fn();
    const onDone = vi.fn();
    const input = render(<CellEditor column={column("TEXT")} value="a" onChange={onChange} onDone={onDone} />).querySelector("input")!;
    act(() => input.focus());
    type(input, "b");
    key(input, "Escape");
    act(() => input.blur());
    expect(input.value).toBe("a");
    expect(onChange).not.toHaveBeenCalled();
    expect(onDone).toHaveBeenCalledTimes(1);
  });

  it("keeps keys from the page except Mod combinations", () => {
    const heard: string[] = [];
    const listener = (e: KeyboardEvent) => heard.push(`${e.ctrlKey ? "Ctrl+" : ""}${e.metaKey ? "Cmd+" : ""}${e.key}`);
    window.addEventListener("keydown", listener);
    try {
      const input = render(<CellEditor column={column("TEXT")} value="a" onChange={() => undefined} />).querySelector("input")!;
      for (const k of ["a", "Backspace", "Delete", "ArrowLeft", " "]) key(input, k);
      key(input, "z", { ctrlKey: true });
      key(input, "s", { metaKey: true });
      expect(heard).toEqual(["Ctrl+z", "Cmd+s"]);
    } finally {
      window.removeEventListener("keydown", listener);
    }
  });

  it.each<[string, KeyboardEventInit, string | undefined]>([
    ["ArrowUp", {}, "up"],
    ["ArrowDown", {}, "down"],
    ["Tab", {}, "next"],
    ["Tab", { shiftKey: true }, "previous"],
    ["Tab", { altKey: true }, undefined],
    ["ArrowDown", { ctrlKey: true }, undefined],
  ])("hands %s %o to navigation", (k, init, direction) => {
    const onNavigate = vi.fn();
    const onChange = vi.fn();
    const input = render(
      <CellEditor column={column("TEXT")} value={7} onChange={onChange} onNavigate={onNavigate} />,
    ).querySelector("input")!;
    act(() => input.focus());
    key(input, k, init);
    expect(onNavigate.mock.calls).toEqual(direction ? [[direction, 7]] : []);
    type(input, "8");
    key(input, k, init);
    act(() => input.blur());
    if (direction) {
      expect(onNavigate.mock.calls[1]).toEqual([direction, "8"]);
      expect(onChange).not.toHaveBeenCalled();
    }
  });
});

describe("boolean cell editor", () => {
  it.each<[string, unknown, boolean, string[], string]>([
    ["absent on a nullable column", undefined, true, ["DEFAULT", "TRUE", "FALSE", "NULL"], "default"],
    ["null", null, true, ["TRUE", "FALSE", "NULL"], "null"],
    ["1", 1, false, ["TRUE", "FALSE"], "true"],
    ["the text true", "true", false, ["TRUE", "FALSE"], "true"],
    ["0", 0, false, ["TRUE", "FALSE"], "false"],
  ])("offers the options for %s", (_, value, nullable, options, chosen) => {
    const select = render(
      <CellEditor column={column("boolean", { nullable })} value={value} onChange={() => undefined} />,
    ).querySelector("select")!;
    expect([...select.options].map((o) => o.textContent)).toEqual(options);
    expect(select.value).toBe(chosen);
  });

  it("changes to a boolean or null", () => {
    const onChange = vi.fn();
    const select = render(<CellEditor column={column("bool")} value={true} onChange={onChange} />).querySelector("select")!;
    for (const choice of ["false", "null", "true"]) {
      act(() => {
        select.value = choice;
        select.dispatchEvent(new Event("change", { bubbles: true }));
      });
    }
    expect(onChange.mock.calls).toEqual([[false], [null], [true]]);
  });

  it.each<[string, unknown, string[], unknown[][], unknown[][], number]>([
    ["the arrows move on with the value as it was", false, ["ArrowDown"], [], [["down", false]], 0],
    ["a letter marks, Tab moves on with it", false, ["t", "Tab"], [], [["next", true]], 0],
    ["a letter marks, Enter chooses", false, ["n", "Enter"], [[null]], [], 1],
    ["a letter goes round to the option it is on: nothing changes", false, ["f", " "], [], [], 1],
    ["End marks the last option, Space chooses", true, ["End", " "], [[null]], [], 1],
    ["Escape forgets the mark", false, ["t", "Escape"], [], [], 1],
  ])("keys: %s", (_, value, keys, changes, moves, done) => {
    const onChange = vi.fn();
    const onNavigate = vi.fn();
    const onDone = vi.fn();
    const select = render(
      <CellEditor column={column("boolean")} value={value} onChange={onChange} onDone={onDone} onNavigate={onNavigate} />,
    ).querySelector("select")!;
    for (const name of keys) expect(key(select, name).defaultPrevented).toBe(true);
    expect(onChange.mock.calls).toEqual(changes);
    expect(onNavigate.mock.calls).toEqual(moves);
    expect(onDone).toHaveBeenCalledTimes(done);
  });

  it("outside the grid the arrows only mark an option until Enter chooses it", () => {
    const onChange = vi.fn();
    const select = render(<CellEditor column={column("boolean")} value={true} onChange={onChange} />).querySelector("select")!;
    key(select, "ArrowDown");
    expect([select.value, select.dataset.dirty]).toEqual(["false", "true"]);
    expect(onChange).not.toHaveBeenCalled();
    key(select, "Enter");
    expect(onChange.mock.calls).toEqual([[false]]);
  });
});

describe("values from outside are text", () => {
  const hostile = "<img src=x onerror=alert(1)>";
  it.each<[string, ReactNode]>([
    ["JSON value", <JsonValue value={{ [hostile]: hostile }} />],
    ["JSON text", <JsonValue value={`["${hostile}"]`} />],
    ["text editor", <CellEditor column={column("TEXT")} value={hostile} onChange={() => undefined} />],
    ["stage input", <StageInput value={hostile} label="Name" onStage={() => undefined} />],
  ])("%s", (_, node) => {
    const element = render(node);
    expect(element.querySelector("img")).toBeNull();
    expect(element.textContent + (element.querySelector("input")?.value ?? "")).toContain(hostile);
  });
});

describe("stage input", () => {
  it.each<[string, string, string[]]>([
    ["Enter with new text", "  title  ", ["title"]],
    ["blanks only", "   ", []],
    ["the same text", "name", []],
  ])("%s", (_, text, staged) => {
    const onStage = vi.fn();
    const input = render(<StageInput value="name" label="Column name" onStage={onStage} />).querySelector("input")!;
    act(() => input.focus());
    type(input, text);
    key(input, "Enter");
    expect(onStage.mock.calls).toEqual(staged.map((s) => [s]));
  });

  it("restores its value on Escape without staging", () => {
    const onStage = vi.fn();
    const input = render(<StageInput value="name" label="Column name" onStage={onStage} />).querySelector("input")!;
    act(() => input.focus());
    type(input, "other");
    key(input, "Escape");
    expect(onStage).not.toHaveBeenCalled();
    expect(input.value).toBe("name");
  });
});

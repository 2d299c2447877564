import { describe, expect, it } from "vitest";
import { bubbleShortcut, captureShortcut, focusPlace, type KeyLike } from "./shortcuts";

const key = (over: Partial<KeyLike>): KeyLike => ({ key: "", code: "", metaKey: false, ctrlKey: true, shiftKey: false, altKey: false, ...over });

describe("shortcut keys", () => {
  it.each([
    { name: "Mod+R", event: key({ key: "r", code: "KeyR" }), capture: "reload" },
    { name: "Cmd+R", event: key({ key: "r", code: "KeyR", ctrlKey: false, metaKey: true }), capture: "reload" },
    { name: "Mod+Shift+R", event: key({ key: "R", code: "KeyR", shiftKey: true }), capture: "reconnect" },
    { name: "Mod+Alt+R on a layout that types another character", event: key({ key: "®", code: "KeyR", altKey: true }), capture: "reload-tab" },
    { name: "Mod+.", event: key({ key: ".", code: "Period" }), capture: "processes" },
    { name: "Mod+Alt+.", event: key({ key: "≥", code: "Period", altKey: true }), capture: "disconnect" },
    { name: "Mod+, by the typed character", event: key({ key: ",", code: "KeyM" }), capture: "settings" },
    { name: "R without Mod", event: key({ key: "r", code: "KeyR", ctrlKey: false }), capture: undefined },
  ])("capture: $name", ({ event, capture }) => {
    expect(captureShortcut(event)).toBe(capture);
  });

  it.each([
    { name: "Mod+K", event: key({ key: "k" }), bubble: "connections" },
    { name: "Mod+S", event: key({ key: "s" }), bubble: "commit" },
    { name: "Mod+Shift+S is not commit", event: key({ key: "S", shiftKey: true }), bubble: undefined },
    { name: "Mod+Alt+S is not commit", event: key({ key: "s", altKey: true }), bubble: undefined },
    { name: "Mod+Z", event: key({ key: "z" }), bubble: "undo" },
    { name: "Mod+Shift+Z is redo, not undo", event: key({ key: "Z", shiftKey: true }), bubble: undefined },
    { name: "Mod+Backspace", event: key({ key: "Backspace" }), bubble: "delete-rows" },
    { name: "Mod+F", event: key({ key: "f" }), bubble: "find" },
    { name: "Mod+Shift+F is not find", event: key({ key: "F", shiftKey: true }), bubble: undefined },
    { name: "S without Mod", event: key({ key: "s", ctrlKey: false }), bubble: undefined },
  ])("bubble: $name", ({ event, bubble }) => {
    expect(bubbleShortcut(event)).toBe(bubble);
  });

  it.each([
    { html: '<div class="cm-editor"><div id="t" contenteditable="true"></div></div>', place: "code" },
    { html: '<input id="t" data-stage-editor="">', place: "cell-editor" },
    { html: '<input id="t" data-stage-editor="" data-dirty="true">', place: "dirty-cell-editor" },
    { html: '<input id="t">', place: "field" },
    { html: '<select id="t"></select>', place: "field" },
    { html: '<textarea id="t"></textarea>', place: "field" },
    { html: '<button id="t"></button>', place: "other" },
  ])("focus in $html is $place", ({ html, place }) => {
    document.body.innerHTML = html;
    expect(focusPlace(document.getElementById("t"))).toBe(place);
  });
});

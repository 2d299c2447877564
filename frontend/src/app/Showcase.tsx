// Every frame part and primitive on one page, reached with "#showcase"; the browser tests use it
// until the workspace screen draws them.
import {
  Activity,
  Eye,
  LoaderCircle,
  LockOpen,
  PanelLeftClose,
  Play,
  Plug,
  Power,
  Settings2,
  X,
} from "lucide-react";
import { useState } from "react";
import { errorText } from "../lib/helpers";
import { callService } from "../lib/service";
import {
  Button,
  ConfirmSql,
  ContextMenu,
  ContextMenuContent,
  ContextMenuItem,
  ContextMenuSeparator,
  ContextMenuTrigger,
  DialogActions,
  DialogButton,
  DialogFrame,
  EmptyText,
  ErrorBox,
  SelectList,
  TextInput,
  Toast,
  useToast,
} from "../ui";
import { Frame } from "./Frame";

export function Showcase() {
  const toast = useToast();
  const [dialog, setDialog] = useState(false);
  const [serviceFailure, setServiceFailure] = useState("");
  const [picked, setPicked] = useState("");
  const [sidebar, setSidebar] = useState(true);

  async function failingCall() {
    setServiceFailure("");
    try {
      await callService("noSuchMethod", { id: "showcase" });
    } catch (err) {
      setServiceFailure(errorText(err));
    }
  }

  return (
    <Frame
      titlebar={
        <>
          <Button variant="ghost" size="icon" className="titlebar-disconnect" aria-label="Disconnect">
            <Power />
          </Button>
          <div className="edit-controls">
            <Button variant="ghost" aria-label="Edit (unlocked)" title="Lock editing">
              <LockOpen />
              <span className="edit-mode-label">Edit</span>
            </Button>
            <div className="edit-group">
              <button type="button" aria-label="Discard pending changes" disabled>
                <X size={15} className="m-auto" />
              </button>
              <button type="button" aria-label="View pending SQL">
                <Eye size={15} className="m-auto" />
              </button>
              <button type="button" aria-label="Commit pending changes" disabled>
                <Play size={15} className="m-auto" />
              </button>
            </div>
          </div>
          <button type="button" className="titlebar-center connection-connected" style={{ background: "#008438" }}>
            local <span className="pill-divider">|</span> Sample <span className="pill-path">· SQLite · main</span>
            <span className="activity-bar" role="progressbar" aria-label="Database activity" />
          </button>
          <div className="titlebar-actions">
            <Button variant="ghost" size="icon" aria-label="Processes and queries">
              <Activity />
            </Button>
            <Button variant="ghost" size="icon" aria-label="Manage connections">
              <Plug />
            </Button>
            <Button variant="ghost" size="icon" aria-label="Settings">
              <Settings2 />
            </Button>
          </div>
        </>
      }
      sidebar={
        sidebar ? (
          <>
            <Button
              variant="ghost"
              size="icon"
              className="sidebar-close"
              aria-label="Close sidebar"
              onClick={() => setSidebar(false)}
            >
              <PanelLeftClose />
            </Button>
            <EmptyText>No tables</EmptyText>
          </>
        ) : null
      }
      tabbar={<span className="px-3 text-xs text-muted-foreground">Tabs</span>}
      statusbar={
        <>
          <div className="status-group">
            <span className="status-dot" />
            <span>Connected</span>
            <span className="status-divider" />
            <span>SQLite</span>
          </div>
          <div className="status-group">
            <span>DEMO WORKSPACE</span>
          </div>
        </>
      }
      overlays={
        <>
          <Toast message={toast.message} onDismiss={toast.dismiss} />
          <DialogFrame
            open={dialog}
            onOpenChange={setDialog}
            title="Discard pending changes?"
            description="Nothing has been executed on the database."
            className="small-dialog"
          >
            <ConfirmSql>{"DELETE FROM t WHERE id = 1;"}</ConfirmSql>
            <DialogActions>
              <span className="spacer" />
              <DialogButton variant="outline" onClick={() => setDialog(false)}>
                Keep changes
              </DialogButton>
              <DialogButton variant="destructive" onClick={() => setDialog(false)}>
                Discard changes
              </DialogButton>
            </DialogActions>
          </DialogFrame>
        </>
      }
    >
      <div className="table-area">
        <section className="flex flex-1 flex-col gap-3 overflow-auto p-4" data-testid="grid">
          <div className="flex flex-wrap items-center gap-2">
            <Button variant="outline" onClick={() => toast.show("Copied to clipboard")}>
              Show toast
            </Button>
            <Button variant="outline" onClick={() => setDialog(true)}>
              Open dialog
            </Button>
            <Button variant="outline" onClick={() => void failingCall()}>
              Call a missing method
            </Button>
            <Button data-testid="plain-default">Default</Button>
            <Button variant="ghost" size="sm">
              <LoaderCircle className="animate-spin" /> Busy
            </Button>
          </div>
          <div className="flex max-w-md items-center gap-2">
            <TextInput placeholder="Search fields…" aria-label="Search" />
            <SelectList aria-label="Page size" value={picked} onChange={(e) => setPicked(e.target.value)}>
              <option value="">100</option>
              <option value="500">500</option>
            </SelectList>
          </div>
          <ErrorBox>{serviceFailure}</ErrorBox>
          <ContextMenu>
            <ContextMenuTrigger asChild>
              <div className="row-odd rounded border border-border p-6 text-center" data-testid="menu-target">
                Right-click for the cell menu
              </div>
            </ContextMenuTrigger>
            <ContextMenuContent>
              <ContextMenuItem shortcut="⌘C" onSelect={() => toast.show("Copied to clipboard")}>
                Copy
              </ContextMenuItem>
              <ContextMenuItem disabled>Paste</ContextMenuItem>
              <ContextMenuSeparator />
              <ContextMenuItem>Set NULL</ContextMenuItem>
            </ContextMenuContent>
          </ContextMenu>
        </section>
        <aside className="row-inspector" aria-label="Row details">
          <EmptyText>No row selected</EmptyText>
        </aside>
      </div>
    </Frame>
  );
}

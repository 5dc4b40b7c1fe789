import { useContext, useEffect, useState } from 'react';
import type { ReactNode } from 'react';
import { ConfigProvider } from 'antd';
import useSpinStyle from 'antd/es/spin/style';

interface BusyOverlayProps {
  busy: boolean;
  tip: string;
  children: ReactNode;
  // Whether the overlay tells assistive technology (and the tests) that the page is busy.
  live?: boolean;
  // Called by the overlay's "停止" button, which is shown only when this is given.
  onStop?: () => void;
}

// The overlay's markup: the spinning dots and the tip, in the layer that covers the content.
function Spinner({
  prefix,
  hashId,
  tip,
  live,
}: {
  prefix: string;
  hashId: string;
  tip: string;
  live: boolean;
}) {
  return (
    <div
      className={`${prefix} ${prefix}-spinning ${prefix}-show-text ${hashId}`}
      aria-live={live ? 'polite' : undefined}
      aria-busy={live ? 'true' : undefined}
    >
      <span className={`${prefix}-dot ${prefix}-dot-spin`}>
        <i className={`${prefix}-dot-item`} />
        <i className={`${prefix}-dot-item`} />
        <i className={`${prefix}-dot-item`} />
        <i className={`${prefix}-dot-item`} />
      </span>
      <div className={`${prefix}-text`}>{tip}</div>
    </div>
  );
}

// Draws the busy state once, unseen, in the frames after the page starts. Without a graphics card
// the web view compiles the shaders for a kind of drawing the first time it meets it, which took
// the window 0.3-0.6 s on the first search's overlay (dimmed layers, the veil, the turning dots) and
// painted nothing meanwhile. Done at the start, nobody waits for it.
export function BusyWarmup() {
  const [done, setDone] = useState(typeof requestAnimationFrame === 'undefined');
  useEffect(() => {
    if (done) return;
    let frames = 0;
    let id = 0;
    const step = () => {
      if (++frames >= 8) setDone(true);
      else id = requestAnimationFrame(step);
    };
    id = requestAnimationFrame(step);
    return () => cancelAnimationFrame(id);
  }, [done]);
  if (done) return null;
  return (
    <div
      aria-hidden="true"
      style={{
        position: 'fixed',
        left: 0,
        bottom: 0,
        width: 120,
        height: 80,
        opacity: 0.01,
        pointerEvents: 'none',
        overflow: 'hidden',
      }}
    >
      <BusyOverlay busy tip="·" live={false}>
        <div style={{ marginTop: 5 }}>
          <a>/</a>
        </div>
      </BusyOverlay>
    </div>
  );
}

// The kit's loading overlay in its wrapping mode, with the kit's own markup and styles, drawn straight
// from `busy`. The kit's component keeps a copy of its flag that follows in an effect, a commit late:
// the overlay would leave one update after the content changed, and every entry under it would be
// styled twice. Here the overlay and the content's dimming change in the commit that changes `busy`.
export function BusyOverlay({ busy, tip, children, live = true, onStop }: BusyOverlayProps) {
  const { getPrefixCls } = useContext(ConfigProvider.ConfigContext);
  const prefix = getPrefixCls('spin');
  const [wrapStyles, hashId] = useSpinStyle(prefix);
  return wrapStyles(
    <div className={`${prefix}-nested-loading ${hashId}`}>
      {busy && (
        <div>
          <Spinner prefix={prefix} hashId={hashId} tip={tip} live={live} />
          {/* Under the tip, beside the busy layer rather than in it: assistive technology may pass
              over what a busy region holds. */}
          {onStop && (
            <div className="busy-stop">
              <button type="button" onClick={onStop}>
                停止
              </button>
            </div>
          )}
        </div>
      )}
      {/* WebKitGTK ignores the kit's unprefixed user-select, so the dimmed content takes no selection
          only with the prefixed property. */}
      <div
        className={busy ? `${prefix}-container ${prefix}-blur` : `${prefix}-container`}
        style={busy ? { WebkitUserSelect: 'none' } : undefined}
      >
        {children}
      </div>
    </div>,
  );
}

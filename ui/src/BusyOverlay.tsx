import { useContext } from 'react';
import type { ReactNode } from 'react';
import { ConfigProvider } from 'antd';
import useSpinStyle from 'antd/es/spin/style';

interface BusyOverlayProps {
  busy: boolean;
  tip: string;
  children: ReactNode;
}

// The kit's loading overlay in its wrapping mode, with the kit's own markup and styles, drawn straight
// from `busy`. The kit's component keeps a copy of its flag that follows in an effect, a commit late:
// the overlay would leave one update after the content changed, and every entry under it would be
// styled twice. Here the overlay and the content's dimming change in the commit that changes `busy`.
export function BusyOverlay({ busy, tip, children }: BusyOverlayProps) {
  const { getPrefixCls } = useContext(ConfigProvider.ConfigContext);
  const prefix = getPrefixCls('spin');
  const [wrapStyles, hashId] = useSpinStyle(prefix);
  return wrapStyles(
    <div className={`${prefix}-nested-loading ${hashId}`}>
      {busy && (
        <div>
          <div className={`${prefix} ${prefix}-spinning ${prefix}-show-text ${hashId}`} aria-live="polite" aria-busy="true">
            <span className={`${prefix}-dot ${prefix}-dot-spin`}>
              <i className={`${prefix}-dot-item`} />
              <i className={`${prefix}-dot-item`} />
              <i className={`${prefix}-dot-item`} />
              <i className={`${prefix}-dot-item`} />
            </span>
            <div className={`${prefix}-text`}>{tip}</div>
          </div>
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

import { createRoot } from 'react-dom/client';
import { askResultMenuByKey, reportContextTargets } from './contextMenu';
import { SearchPage } from './SearchPage';
import './styles.css';

// The document is parsed before a module script runs, so the mount element exists.
createRoot(document.getElementById('root')!).render(<SearchPage />);
reportContextTargets();
askResultMenuByKey();

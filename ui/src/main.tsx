import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { PlayerRoot } from './PlayerRoot';
import './styles.css';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <PlayerRoot />
  </StrictMode>,
);

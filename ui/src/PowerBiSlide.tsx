import { useEffect, useState } from 'react';
import { models } from 'powerbi-client';
import { PowerBIEmbed } from 'powerbi-client-react';
import { cmd } from './cmd';
import { later, type TimerId } from './timers';
import type { PowerBiTarget } from './powerbi_url';
import type { PowerBiEmbed } from './types';

export { parsePowerBiUrl, type PowerBiTarget } from './powerbi_url';

const REFRESH_AHEAD_MS = 60000;

export function embedConfig(target: PowerBiTarget, embed: PowerBiEmbed) {
  return {
    type: target.kind,
    id: target.itemId,
    embedUrl: embed.embed_url,
    accessToken: embed.embed_token,
    tokenType: models.TokenType.Embed,
    settings: {
      panes: { filters: { visible: false }, pageNavigation: { visible: false } },
      background: models.BackgroundType.Transparent,
    },
  };
}

export function PowerBiSlide({ groupId, kind, itemId }: PowerBiTarget) {
  const [embed, setEmbed] = useState<PowerBiEmbed | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    let refresh: TimerId | null = null;
    const fetchEmbed = (): void => {
      refresh = null;
      cmd.getPowerBiEmbed({ group_id: groupId, item_id: itemId, kind }).then(
        (answer) => {
          if (!alive) return;
          setEmbed(answer);
          setError(null);
          if (answer && typeof answer.expires_at === 'string') {
            const wait = Date.parse(answer.expires_at) - Date.now() - REFRESH_AHEAD_MS;
            if (wait > 0) refresh = later(fetchEmbed, wait);
          }
        },
        (e) => {
          if (alive) setError(String(e));
        },
      );
    };
    fetchEmbed();
    return () => {
      alive = false;
      if (refresh !== null) clearTimeout(refresh);
    };
  }, [groupId, kind, itemId]);

  if (error !== null) return <div className="pbi-error">PowerBI: {error}</div>;
  if (!embed) return <div className="pbi-loading" />;
  return <PowerBIEmbed embedConfig={embedConfig({ groupId, kind, itemId }, embed)} cssClassName="pbi-embed" />;
}

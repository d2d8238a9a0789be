// The address of a Power BI slide, apart from the slide itself: the embed library it needs is
// large and loads only when such a slide comes.

export interface PowerBiTarget {
  groupId: string;
  kind: string;
  itemId: string;
}

// "powerbi://<group>/<report|dashboard>/<item>", case-insensitive, anything after the item ignored.
const URL_PATTERN = /^powerbi:\/\/([^/]+)\/(report|dashboard)\/([^/?#]+)/i;

// The kind is lower-cased: the core and the client library take only "report" and "dashboard".
export function parsePowerBiUrl(url: string): PowerBiTarget | null {
  const m = URL_PATTERN.exec(url);
  return m ? { groupId: m[1], kind: m[2].toLowerCase(), itemId: m[3] } : null;
}

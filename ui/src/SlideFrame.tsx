import { lazy, Suspense, type CSSProperties } from 'react';
import { parsePowerBiUrl } from './powerbi_url';
import type { SlotName } from './stage';
import type { Slide } from './types';

interface Props {
  slot: SlotName;
  instance: number;
  slide: Slide | null;
  style: CSSProperties;
  onFrameLoad: (slot: SlotName, instance: number, slideId: string) => void;
}

// The embed library is most of the page's script: it loads with the first Power BI slide, so
// the player starts without parsing it.
const PowerBiSlide = lazy(() => import('./PowerBiSlide').then((m) => ({ default: m.PowerBiSlide })));

// The element of one slot, by the slide's kind.
export function SlideFrame({ slot, instance, slide, style, onFrameLoad }: Props) {
  if (!slide) return <div className="slide-frame" data-slot={slot} style={style} />;
  switch (slide.kind) {
    case 'powerbi': {
      const target = parsePowerBiUrl(slide.url);
      return (
        <div className="slide-frame" data-slot={slot} style={style}>
          {target ? (
            <Suspense fallback={<div className="pbi-loading" />}>
              <PowerBiSlide {...target} />
            </Suspense>
          ) : (
            <div className="pbi-error">bad powerbi url: {slide.url}</div>
          )}
        </div>
      );
    }
    case 'image':
      return <img className="slide-frame" data-slot={slot} style={style} src={slide.url} alt="" />;
    case 'video':
      return <video className="slide-frame" data-slot={slot} style={style} src={slide.url} autoPlay muted loop playsInline />;
    default:
      return (
        <iframe
          className="slide-frame"
          data-slot={slot}
          data-instance={instance}
          style={style}
          src={slide.url}
          title={slide.id}
          onLoad={() => onFrameLoad(slot, instance, slide.id)}
        />
      );
  }
}

import type { CSSProperties } from 'react';
import { parsePowerBiUrl, PowerBiSlide } from './PowerBiSlide';
import type { SlotName } from './stage';
import type { Slide } from './types';

interface Props {
  slot: SlotName;
  slide: Slide | null;
  style: CSSProperties;
  onFrameLoad: (slideId: string) => void;
}

// The element of one slot, by the slide's kind.
export function SlideFrame({ slot, slide, style, onFrameLoad }: Props) {
  if (!slide) return <div className="slide-frame" data-slot={slot} style={style} />;
  switch (slide.kind) {
    case 'powerbi': {
      const target = parsePowerBiUrl(slide.url);
      return (
        <div className="slide-frame" data-slot={slot} style={style}>
          {target ? <PowerBiSlide {...target} /> : <div className="pbi-error">bad powerbi url: {slide.url}</div>}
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
          style={style}
          src={slide.url}
          title={slide.id}
          onLoad={() => onFrameLoad(slide.id)}
        />
      );
  }
}

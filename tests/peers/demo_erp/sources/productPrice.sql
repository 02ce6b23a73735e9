SELECT g.goods_code AS sourceGoodsCode,
       p.wholesale_price AS downstreamSalePrice,
       p.chain_price AS directBuyerSalePrice,
       p.retail_price AS originalPrice
FROM goods g
JOIN goods_price p ON p.goods_id = g.goods_id
WHERE g.online_flag = 1
